// Where the shell's files are: the per-user data root, the folder of the executable and the
// computer's font folders; file names and whole paths as text, and environment variables.
// Backends in paths_linux.cc and paths_win.cc. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavoro::platform {

// The per-user application-data root: $XDG_DATA_HOME when it is set to an absolute path,
// otherwise ~/.local/share. The shell joins the application identifier to it.
Result<std::filesystem::path> user_data_root();

// The per-user root for data that belongs to this computer and never roams with the user (a web
// engine's profile and caches): %LOCALAPPDATA% on Windows; on Linux the same as user_data_root.
Result<std::filesystem::path> local_data_root();

// Whether `path` (UTF-8) is absolute as this system knows one: "/..." on Linux; a drive with
// its root ("C:\...", "C:/...") or a share ("\\server\share\...") on Windows.
bool is_absolute_path(std::string_view path);

// The folder that holds the running executable (the resource folder).
Result<std::filesystem::path> executable_folder();

// The folders that hold this user's and the computer's fonts, per-user before system:
//   Linux:   $XDG_DATA_HOME/fonts (~/.local/share/fonts when XDG_DATA_HOME is unset or
//            relative), ~/.fonts, /usr/local/share/fonts, /usr/share/fonts;
//   Windows: %LOCALAPPDATA%\Microsoft\Windows\Fonts (left out when LOCALAPPDATA is unset),
//            then the Windows folder's Fonts: %WINDIR%, else %SystemRoot%, else C:\Windows.
// Windows takes the variables' raw values, an empty one included.
std::vector<std::filesystem::path> font_folders();

// The last component of a path as UTF-8 text; nothing when it is not valid Unicode (Linux:
// bytes that are not UTF-8; Windows: an unpaired surrogate).
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// The same with every invalid sequence replaced by U+FFFD.
std::string file_name_text_lossy(const std::filesystem::path& path);

// The path as UTF-8 text with the system's separators written as forward slashes (on Linux a
// backslash is an ordinary character and stays); what is not valid in the system's encoding
// becomes U+FFFD. The form in which paths reach the till server.
std::string forward_slash_text(const std::filesystem::path& path);

// The value of one of this process's environment variables; nothing when it is not set or is
// not valid Unicode text.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace tavoro::platform

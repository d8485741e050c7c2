// Linux: XDG base directories, /proc/self/exe, the usual font folders and getenv; file names
// are bytes.
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace tavoro::platform {

// On Linux there are three sources, tried in order: XDG_DATA_HOME when it starts with '/',
// otherwise HOME, otherwise the home folder from the password database. For example, with XDG
// unset and HOME=/home/ana the result is /home/ana/.local/share.
Result<std::filesystem::path> user_data_root() {
  // The XDG base directory rules: a relative or empty XDG_DATA_HOME is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::filesystem::path home;
  // A relative or empty HOME is not used; the password database is asked instead.
  if (const char* env_home = std::getenv("HOME"); env_home != nullptr && env_home[0] == '/') {
    home = env_home;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, and 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
      // getpwuid_r returns 0 when there is simply no entry, so ENOENT stands in as the error code.
      return fail_errno("could not find the home folder", rc != 0 ? rc : ENOENT);
    }
    home = entry.pw_dir;
  }
  return home / ".local" / "share";
}

Result<std::filesystem::path> local_data_root() { return user_data_root(); }

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

Result<std::filesystem::path> executable_folder() {
  std::error_code code;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) return fail_code("could not find the program's folder", code);
  return exe.parent_path();
}

std::vector<std::filesystem::path> font_folders() {
  std::vector<std::filesystem::path> folders;
  // When no data root can be found, only that folder is left out, so font_folders never fails.
  if (const auto data_root = user_data_root()) folders.push_back(*data_root / "fonts");
  // Unlike user_data_root, ~/.fonts has no password-database fallback.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folders.push_back(std::filesystem::path(home) / ".fonts");
  }
  folders.emplace_back("/usr/local/share/fonts");
  folders.emplace_back("/usr/share/fonts");
  return folders;
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  // For a path ending in '/', filename() is empty, and the result is the empty text.
  std::string name = path.filename().native();
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string file_name_text_lossy(const std::filesystem::path& path) {
  return text::utf8_lossy(path.filename().native());
}

// The separator here is already '/', so only the lossy conversion is needed.
std::string forward_slash_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A value that is not UTF-8 is reported as if it were unset.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tavoro::platform

// Windows: the known folder RoamingAppData, the module path of the running program, the
// font folders and variables from the environment; file names are UTF-16.
#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_support.h"

namespace tavoro::platform {

namespace {

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, const char* name) {
  wchar_t* folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result)) {
    ::CoTaskMemFree(folder);
    return win::fail_code(std::string("could not find the ") + name, static_cast<unsigned long>(result));
  }
  std::filesystem::path root(folder);
  ::CoTaskMemFree(folder);
  return root;
}

}  // namespace

Result<std::filesystem::path> user_data_root() {
  return known_folder(FOLDERID_RoamingAppData, "application data folder");
}

bool is_absolute_path(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && separator(path[2])) return true;
  // A share: two separators, then the server's name.
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

Result<std::filesystem::path> local_data_root() {
  return known_folder(FOLDERID_LocalAppData, "local application data folder");
}

Result<std::filesystem::path> executable_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return win::fail_last_error("could not find the program's folder");
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);  // truncated: the path is longer than the buffer
  }
}

namespace {

// A variable's raw value: nothing when it is not set, the empty text when it is set empty.
std::optional<std::wstring> environment_value(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // the size needed, its terminating zero included
  }
}

}  // namespace

std::vector<std::filesystem::path> font_folders() {
  std::vector<std::filesystem::path> folders;
  if (const auto local = environment_value(L"LOCALAPPDATA")) {
    folders.push_back(std::filesystem::path(*local) / L"Microsoft" / L"Windows" / L"Fonts");
  }
  auto windows = environment_value(L"WINDIR");
  if (!windows) windows = environment_value(L"SystemRoot");
  folders.push_back(std::filesystem::path(windows.value_or(L"C:\\Windows")) / L"Fonts");
  return folders;
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const std::wstring name = path.filename().native();
  if (name.empty()) return std::string();
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                                           nullptr, 0, nullptr, nullptr);
  if (length == 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), utf8.data(), length,
                        nullptr, nullptr);
  return utf8;
}

std::string file_name_text_lossy(const std::filesystem::path& path) { return win::to_utf8(path.filename().native()); }

// WideCharToMultiByte writes U+FFFD for a lone surrogate.
std::string forward_slash_text(const std::filesystem::path& path) {
  std::string text = win::to_utf8(path.native());
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const auto value = environment_value(win::to_wide(name).c_str());
  if (!value) return std::nullopt;
  if (value->empty()) return std::string();
  // Unicode text only: a value with an unpaired surrogate counts as not set.
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value->data(),
                                           static_cast<int>(value->size()), nullptr, 0, nullptr, nullptr);
  if (length == 0) return std::nullopt;
  return win::to_utf8(*value);
}

}  // namespace tavoro::platform

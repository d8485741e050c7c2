// Windows: the known folder RoamingAppData and the module path of the running program.
#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/win_support.h"

namespace tavoro::platform {

Result<std::filesystem::path> user_data_root() {
  wchar_t* folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result)) {
    ::CoTaskMemFree(folder);
    return win::fail_code("could not find the application data folder", static_cast<unsigned long>(result));
  }
  std::filesystem::path root(folder);
  ::CoTaskMemFree(folder);
  return root;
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

}  // namespace tavoro::platform

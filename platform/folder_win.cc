// Windows: CreateDirectoryW for the folder and each missing parent, so that a failure carries
// the system's own message. A new folder inherits the rights of its parent.
#include "platform/folder.h"

#include <windows.h>

#include <vector>

#include "platform/win_support.h"

namespace tavoro::platform {

namespace fs = std::filesystem;

Status create_private_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::path full = fs::absolute(folder, ignored);
  if (full.empty()) full = folder;
  // The missing folders, innermost first.
  std::vector<fs::path> missing;
  for (fs::path path = full; ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; path = path.parent_path()) {
    missing.push_back(path);
    if (path == path.parent_path()) break;
  }
  for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
    if (!::CreateDirectoryW(path->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(win::system_message(::GetLastError()));
    }
  }
  const DWORD attributes = ::GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win::system_message(::GetLastError()));
  // A file in the folder's place.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(win::system_message(ERROR_ALREADY_EXISTS));
  return {};
}

}  // namespace tavoro::platform

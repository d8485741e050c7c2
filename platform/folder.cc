// Folders on the standard library's file system, the same on both systems (but the creation of
// the user's own folder: folder_linux.cc, folder_win.cc).
#include "platform/folder.h"

namespace tavoro::platform {

namespace fs = std::filesystem;

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) return fail(code.message());
  std::vector<FolderEntry> listed;
  for (; entries != fs::directory_iterator(); entries.increment(code)) {
    if (code) break;
    std::error_code kind_code;
    listed.push_back({entries->path(), entries->is_directory(kind_code)});
  }
  return listed;
}

bool path_exists(const fs::path& path) {
  std::error_code code;
  return fs::exists(path, code);
}

bool is_folder(const fs::path& path) {
  std::error_code code;
  return fs::is_directory(path, code);
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  std::error_code code;
  if (!fs::is_regular_file(fs::status(path, code))) return std::nullopt;
  const auto size = fs::file_size(path, code);
  if (code) return std::nullopt;
  return size;
}

void make_owner_runnable(const fs::path& path) {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, ignored);
}

}  // namespace tavoro::platform

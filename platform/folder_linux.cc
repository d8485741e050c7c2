// Linux: the user's own folder on the standard library's file system, without group and
// other rights.
#include "platform/folder.h"

namespace tavoro::platform {

namespace fs = std::filesystem;

Status create_private_folder(const fs::path& folder) {
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) return fail(code.message());
  fs::permissions(folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, code);
  return {};
}

}  // namespace tavoro::platform

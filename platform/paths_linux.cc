// Linux: XDG base directories and /proc/self/exe.
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tavoro::platform {

Result<std::filesystem::path> user_data_root() {
  // The XDG base directory rules: a relative or empty XDG_DATA_HOME is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::filesystem::path home;
  if (const char* env_home = std::getenv("HOME"); env_home != nullptr && env_home[0] == '/') {
    home = env_home;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
      return fail_errno("could not find the home folder", rc != 0 ? rc : ENOENT);
    }
    home = entry.pw_dir;
  }
  return home / ".local" / "share";
}

Result<std::filesystem::path> executable_folder() {
  std::error_code code;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) return fail_code("could not find the program's folder", code);
  return exe.parent_path();
}

}  // namespace tavoro::platform

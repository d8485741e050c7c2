// Paths of the build machine (source and build folders, files made while building) as a test
// program sees them: unchanged on Linux; under wine, whose drive Z: is the Linux root, on Z:.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavoro::testing {

inline std::filesystem::path build_machine_path(std::string_view linux_path) {
#ifdef _WIN32
  return std::filesystem::path("Z:" + std::string(linux_path));
#else
  return std::filesystem::path(linux_path);
#endif
}

}  // namespace tavoro::testing

// The helper program held in a sealed memfd: the bytes built into the shell
// (helper/embedded_program.cc), written once and sealed so that nothing can change them.
#include "platform/helper/program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "platform/helper/protocol.h"
#include "platform/linux_support.h"

extern "C" const unsigned char tavoro_helper_program[];
extern "C" const unsigned char tavoro_helper_program_end[];

namespace tavoro::platform::helper {
namespace {

Result<int> make_program() {
  int fd = ::memfd_create("tavoro-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // The helper's fixed descriptors take these numbers in a child: keep the program above them.
  if (fd >= 0) fd = posix::move_above(fd, gate_fd + 1);
  if (fd < 0) return fail_errno("could not hold the helper program");
  const std::string_view bytes(reinterpret_cast<const char*>(tavoro_helper_program),
                               static_cast<std::size_t>(tavoro_helper_program_end - tavoro_helper_program));
  if (auto written = posix::write_all(fd, bytes); !written) {
    ::close(fd);
    return fail("could not hold the helper program: " + written.error().text);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_errno("could not seal the helper program", error);
  }
  return fd;
}

}  // namespace

Result<int> program_fd() {
  static std::once_flag once;
  static Result<int> program = fail("not made");
  std::call_once(once, [] { program = make_program(); });
  return program;
}

std::string program_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace tavoro::platform::helper

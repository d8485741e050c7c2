// The helper program held in a sealed memfd: the bytes built into the shell
// (helper/embedded_program.cc), written once and sealed so that nothing can change them. Where
// the system runs no program from memory, an unnamed file in a temporary folder holds it.
#include "platform/helper/program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/helper/protocol.h"
#include "platform/linux_support.h"

extern "C" const unsigned char tavoro_helper_program[];
extern "C" const unsigned char tavoro_helper_program_end[];

// Linux 6.3 and later: a memfd that may be run, whatever vm.memfd_noexec makes the default.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace tavoro::platform::helper {
namespace {

constexpr std::string_view context = "could not hold the helper program";

std::string_view program_bytes() {
  return {reinterpret_cast<const char*>(tavoro_helper_program),
          static_cast<std::size_t>(tavoro_helper_program_end - tavoro_helper_program)};
}

// The helper's fixed descriptors take the low numbers in a child: keep the program above them.
Result<int> keep_above_fixed(int fd) {
  const int moved = posix::move_above(fd, gate_fd + 1);
  if (moved < 0) return fail_errno(context);
  return moved;
}

Result<int> write_and_seal(int fd) {
  if (auto written = posix::write_all(fd, program_bytes()); !written) {
    ::close(fd);
    return fail(std::string(context) + ": " + written.error().text);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_errno("could not seal the helper program", error);
  }
  return fd;
}

// An unnamed file in `folder` holding the program, open for reading only (a program still open
// for writing cannot be run). Nothing when the folder cannot hold one; `why` then says why.
std::optional<int> unnamed_program_file(const std::string& folder, std::string& why) {
  const int writer = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
  if (writer < 0) {
    why = folder + ": " + system_message(errno);
    return std::nullopt;
  }
  struct statvfs file_system {};
  if (::fstatvfs(writer, &file_system) == 0 && (file_system.f_flag & ST_NOEXEC) != 0) {
    ::close(writer);
    why = folder + ": mounted noexec";
    return std::nullopt;
  }
  if (auto written = posix::write_all(writer, program_bytes()); !written) {
    ::close(writer);
    why = folder + ": " + written.error().text;
    return std::nullopt;
  }
  const int reader = ::open(("/proc/self/fd/" + std::to_string(writer)).c_str(), O_RDONLY | O_CLOEXEC);
  const int error = errno;
  ::close(writer);
  if (reader < 0) {
    why = folder + ": " + system_message(error);
    return std::nullopt;
  }
  return reader;
}

// The folders tried for the unnamed file, in order: the session's runtime folder, then the
// temporary ones.
std::vector<std::string> temporary_folders() {
  std::vector<std::string> folders;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value == '/') folders.emplace_back(value);
  }
  folders.emplace_back("/tmp");
  folders.emplace_back("/var/tmp");
  return folders;
}

Result<int> make_program_in_a_file() {
  std::string reasons;
  for (const auto& folder : temporary_folders()) {
    std::string why;
    if (const auto fd = unnamed_program_file(folder, why)) return keep_above_fixed(*fd);
    reasons += (reasons.empty() ? "" : "; ") + why;
  }
  return fail(std::string(context) +
              ": the system runs no program from memory (vm.memfd_noexec) and no temporary "
              "folder can hold one (" +
              reasons + ")");
}

Result<int> make_program() {
  int fd = ::memfd_create("tavoro-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  // A kernel older than 6.3 knows no MFD_EXEC; every memfd it makes may be run.
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("tavoro-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // vm.memfd_noexec=2 refuses a memfd that may be run.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) return make_program_in_a_file();
  if (fd < 0) return fail_errno(context);
  auto kept = keep_above_fixed(fd);
  if (!kept) return kept;
  return write_and_seal(*kept);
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

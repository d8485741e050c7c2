// A program that starts one child through the helper program and says how that went, for the
// tests that run it where the system treats memory files differently:
//   start_probe [--as-old-kernel]
// Prints "started" and exits 0 when the child ran; otherwise prints the error and exits 1.
// --as-old-kernel first makes memfd_create refuse MFD_EXEC with EINVAL, as kernels before 6.3 do.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "platform/process.h"

namespace {

constexpr unsigned memfd_exec = 0x0010;

bool refuse_memfd_exec() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 3),
      // The flags' low word (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, memfd_exec, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--as-old-kernel" && !refuse_memfd_exec()) {
    std::perror("could not filter memfd_create");
    return 1;
  }
  tavoro::platform::ProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "exit 7"};
  const auto completed = tavoro::platform::run_to_completion(options);
  if (!completed) {
    std::printf("%s\n", completed.error().text.c_str());
    return 1;
  }
  if (completed->status.kind != tavoro::platform::ExitStatus::Kind::exited || completed->status.value != 7) {
    std::printf("the child did not end as it should\n");
    return 1;
  }
  std::printf("started\n");
  return 0;
}

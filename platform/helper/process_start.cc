// The helper's role "tavoro-start" (see protocol.h and process_linux.cc): the shell spawns it
// without copying its own memory, with the child's standard streams, session and signal
// state already in place; here the child waits at its gate until the shell's job holds its
// group, enters its working folder and becomes its program. A failed step is reported to the
// shell, which turns it into the error of its spawn.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/helper/protocol.h"
#include "platform/helper/roles.h"

namespace tavoro::platform::helper {
namespace {

[[noreturn]] void fail(StartStep step) {
  const StartFailure failure{step, errno};
  (void)!::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

void wait_at_the_gate(pid_t shell) {
  // A shell that dies meanwhile closes its end and we never run the program. A copy of the
  // shell's end may be held by another child waiting at its own gate at the same moment, so
  // the end of the spawning thread kills us too while we wait.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != shell) fail(StartStep::gate);
  char go = 0;
  ssize_t got;
  do {
    got = ::read(gate_fd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) fail(StartStep::gate);
  ::prctl(PR_SET_PDEATHSIG, 0);
  ::close(gate_fd);
}

}  // namespace

int run_process_start(int argc, char** argv) {
  if (argc < 5) return 2;
  const bool gated = std::strcmp(argv[1], "gate") == 0;
  const pid_t shell = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
  const char* working_folder = argv[3];
  char** program = argv + 4;
  if (gated) wait_at_the_gate(shell);
  // No descriptor of the shell's (sockets, files, other children's pipes) reaches the
  // program, whether or not its opener remembered O_CLOEXEC; the report closes on exec.
  ::close_range(report_fd, ~0U, CLOSE_RANGE_CLOEXEC);
  if (working_folder[0] != '\0' && ::chdir(working_folder) != 0) fail(StartStep::working_folder);
  ::execve(program[0], program, environ);
  fail(StartStep::exec);
}

}  // namespace tavoro::platform::helper

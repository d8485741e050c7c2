// The helper's role "tavoro-job": a job's guardian (see job_linux.cc and protocol.h). It
// keeps the table of the job's process groups and, when the shell's end of the socket closes
// (an orderly close) or the shell's process ends in any way, SIGKILL included, kills every
// member group and exits.
//
// It watches the shell's process itself, not only the socket: a copy of the shell's end can
// outlive the shell in a process started from it that has not reached exec yet (one that
// the system or a library forks), and the socket then never closes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "platform/helper/protocol.h"
#include "platform/helper/roles.h"

namespace tavoro::platform::helper {
namespace {

constexpr int prune_interval_ms = 2000;

void detach_from_the_shell() {
  ::setsid();  // away from the terminal, so Ctrl-C in it reaches the shell but not the guardian
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(signal_number, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Hold nothing of the shell's that exec let through: no listener, no log file, no other
  // job's socket.
  if (::close_range(guardian_socket + 1, ~0U, 0) != 0) {
    for (int fd = guardian_socket + 1; fd < 4096; ++fd) ::close(fd);
  }
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
  ::prctl(PR_SET_NAME, guardian_name, 0, 0, 0);
}

}  // namespace

int run_job_guardian(int argc, char** argv) {
  if (argc != 2) return 2;
  char* end = nullptr;
  const long shell = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || shell <= 1) return 2;
  detach_from_the_shell();

  // Readable once the shell's process has ended. Opened after the start, so the shell may
  // already be gone: then we are no longer its child, and there is nothing to guard.
  const int shell_fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(shell), 0));
  if (::getppid() != static_cast<pid_t>(shell)) return 0;

  std::int32_t members[max_members];
  int count = 0;
  for (;;) {
    pollfd watch[2] = {{guardian_socket, POLLIN, 0}, {shell_fd, POLLIN, 0}};
    const int ready = ::poll(watch, shell_fd >= 0 ? 2 : 1, prune_interval_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (shell_fd >= 0 && watch[1].revents != 0) break;  // the shell has ended
    if (ready == 0) {
      // Forget groups that are entirely gone, so their numbers can never be mistaken for
      // a later, unrelated group.
      for (int i = 0; i < count;) {
        if (::kill(-members[i], 0) != 0 && errno == ESRCH) {
          members[i] = members[--count];
        } else {
          ++i;
        }
      }
      continue;
    }
    std::int32_t message = 0;
    const ssize_t got = ::recv(guardian_socket, &message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;  // the shell's end closed
    char answer = done;
    if (message > 0) {
      if (count < max_members) {
        members[count++] = message;
      } else {
        answer = full;
      }
    } else if (message < 0) {
      for (int i = 0; i < count; ++i) {
        if (members[i] == -message) {
          members[i] = members[--count];
          break;
        }
      }
    }
    ::send(guardian_socket, &answer, 1, MSG_NOSIGNAL);
  }
  for (int i = 0; i < count; ++i) ::kill(-members[i], SIGKILL);
  return 0;
}

}  // namespace tavoro::platform::helper

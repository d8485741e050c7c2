// Linux: a job is a small guardian process forked from the shell. The shell keeps one end of
// a socket pair to it and tells it which process groups belong to the job. When the shell's
// end closes (an orderly close) or the shell's process ends in any way, SIGKILL included, the
// guardian kills every member group and exits. Members are whole process groups, so what a
// server starts in its group (workers, helpers) goes too.
//
// The guardian watches the shell's process itself, not only the socket: a copy of the
// shell's end can outlive the shell in a process forked from it that has not reached exec
// yet (a child waiting to be placed in the job holds every descriptor of the shell's), and
// the socket then never closes.
//
// Why a guardian: PR_SET_PDEATHSIG only reaches the direct child, fires when the forking
// *thread* ends (launches run on short-lived threads) and never reaches grandchildren;
// cgroups are not delegated to an ordinary desktop session or a container.
#include "platform/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tavoro::platform {
namespace {

// Protocol, one datagram each way: the shell sends a group id, positive to add it and
// negative to remove it; the guardian answers one byte, 1 when done and 0 when its table is
// full.
constexpr int max_members = 256;
constexpr int guardian_socket = 3;
constexpr int prune_interval_ms = 2000;

// Runs in the forked guardian: async-signal-safe calls only, no allocation.
[[noreturn]] void guardian_main(int socket_fd, pid_t shell) {
  ::setsid();  // away from the terminal, so Ctrl-C in it reaches the shell but not the guardian
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(signal_number, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (socket_fd != guardian_socket) {
    if (::dup2(socket_fd, guardian_socket) < 0) ::_exit(1);
  } else {
    ::fcntl(guardian_socket, F_SETFD, 0);
  }
  // Hold nothing of the shell's: no listener, no log file, no other job's socket.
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
  ::prctl(PR_SET_NAME, "tavoro-job", 0, 0, 0);

  // Readable once the shell's process has ended. Opened after the fork, so the shell may
  // already be gone: then we are no longer its child, and there is nothing to guard.
  const int shell_fd = static_cast<int>(::syscall(SYS_pidfd_open, shell, 0));
  if (::getppid() != shell) ::_exit(0);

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
    char answer = 1;
    if (message > 0) {
      if (count < max_members) {
        members[count++] = message;
      } else {
        answer = 0;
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
  ::_exit(0);
}

}  // namespace

struct Job::State {
  int socket = -1;
  int guardian = -1;
  std::mutex mutex;  // one request and its answer at a time

  Status request(std::int32_t message) {
    std::lock_guard lock(mutex);
    for (;;) {
      if (::send(socket, &message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message)) break;
      if (errno == EINTR) continue;
      return fail_errno("the job's guardian is gone");
    }
    char answer = 0;
    for (;;) {
      const ssize_t got = ::recv(socket, &answer, 1, 0);
      if (got == 1) break;
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) return fail("the job's guardian is gone");
      return fail_errno("the job's guardian is gone");
    }
    if (answer != 1) return fail("the job is full");
    return {};
  }

  ~State() {
    if (socket >= 0) ::close(socket);
    if (guardian > 0) {
      while (::waitpid(guardian, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

Job::Job(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

Result<Job> Job::create() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail_errno("could not create the job");
  }
  const pid_t shell = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return fail_errno("could not create the job", error);
  }
  if (pid == 0) {
    ::close(ends[0]);
    guardian_main(ends[1], shell);
  }
  ::close(ends[1]);
  auto state = std::make_unique<State>();
  state->socket = ends[0];
  state->guardian = pid;
  // A first exchange proves the guardian is listening before the job is handed out.
  if (auto alive = state->request(0); !alive) return fail("could not create the job: " + alive.error().text);
  return Job(std::move(state));
}

Status Job::add(int process_group) {
  if (process_group <= 0) return fail("not a process group: " + std::to_string(process_group));
  return m_state->request(process_group);
}

void Job::remove(int process_group) {
  if (process_group > 0) (void)m_state->request(-process_group);
}

}  // namespace tavoro::platform

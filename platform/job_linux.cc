// Linux: a job is a small guardian process (job_guardian/main.cc) that the shell starts. The
// shell keeps one end of a socket pair to it and tells it which process groups belong to the
// job. When the shell's end closes (an orderly close) or the shell's process ends in any way,
// SIGKILL included, the guardian kills every member group and exits. Members are whole
// process groups, so what a server starts in its group (workers, helpers) goes too.
//
// The guardian is a program of its own, built into the shell and run from a sealed
// in-memory copy: it needs no file beside the shell, and it costs a few hundred KiB instead of
// a forked copy of the shell with every library the window loads.
//
// Why a guardian: PR_SET_PDEATHSIG only reaches the direct child, fires when the forking
// *thread* ends (launches run on short-lived threads) and never reaches grandchildren;
// cgroups are not delegated to an ordinary desktop session or a container.
#include "platform/job.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/job_guardian/protocol.h"

// The guardian program's bytes (job_guardian/embedded_program_linux.S).
extern "C" const unsigned char tavoro_job_guardian_program[];
extern "C" const unsigned char tavoro_job_guardian_program_end[];

namespace tavoro::platform {
namespace {

// The guardian program as a sealed in-memory file, made once per process and kept open for
// its life; every job's guardian is started from it.
Result<int> guardian_program() {
  static std::once_flag once;
  static Result<int> program = fail("not made");
  std::call_once(once, [] {
    int fd = ::memfd_create("tavoro-job", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && fd <= job_guardian::socket_fd) {
      // The guardian's socket takes that number in the child: keep the program above it.
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, job_guardian::socket_fd + 1);
      ::close(fd);
      fd = moved;
    }
    if (fd < 0) {
      program = fail_errno("could not hold the guardian program");
      return;
    }
    const unsigned char* bytes = tavoro_job_guardian_program;
    std::size_t left = static_cast<std::size_t>(tavoro_job_guardian_program_end - tavoro_job_guardian_program);
    while (left > 0) {
      const ssize_t written = ::write(fd, bytes, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        program = fail_errno("could not hold the guardian program");
        ::close(fd);
        return;
      }
      bytes += written;
      left -= static_cast<std::size_t>(written);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      program = fail_errno("could not seal the guardian program");
      ::close(fd);
      return;
    }
    program = fd;
  });
  return program;
}

// Runs in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void become_guardian(int program, int socket_end, char* const argv[]) {
  if (socket_end != job_guardian::socket_fd) {
    if (::dup2(socket_end, job_guardian::socket_fd) < 0) ::_exit(127);
  } else {
    ::fcntl(job_guardian::socket_fd, F_SETFD, 0);
  }
  char* const no_environment[] = {nullptr};
  ::fexecve(program, argv, no_environment);
  ::_exit(127);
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
    if (answer != job_guardian::done) return fail("the job is full");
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
  const auto program = guardian_program();
  if (!program) return fail("could not create the job: " + program.error().text);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail_errno("could not create the job");
  }
  // Made before the fork: the child may not allocate.
  std::string name = "tavoro-job";
  std::string shell = std::to_string(::getpid());
  char* const argv[] = {name.data(), shell.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return fail_errno("could not create the job", error);
  }
  if (pid == 0) become_guardian(*program, ends[1], argv);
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

// Linux: a job is a small guardian process, the helper program in its role "tavoro-job"
// (helper/job_guardian.cc), that the shell starts. The shell keeps one end of a socket pair
// to it and tells it which process groups belong to the job. When the shell's end closes (an
// orderly close) or the shell's process ends in any way, SIGKILL included, the guardian
// kills every member group and exits. Members are whole process groups, so what a server
// starts in its group (workers, helpers) goes too.
//
// Why a guardian: PR_SET_PDEATHSIG only reaches the direct child, fires when the forking
// *thread* ends (launches run on short-lived threads) and never reaches grandchildren;
// cgroups are not delegated to an ordinary desktop session or a container.
#include "platform/job.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/helper/program.h"
#include "platform/helper/protocol.h"
#include "platform/linux_support.h"

namespace tavoro::platform {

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
    if (answer != helper::done) return fail("the job is full");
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
  const auto program = helper::program_fd();
  if (!program) return fail("could not create the job: " + program.error().text);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail_errno("could not create the job");
  }
  const int shell_end = ends[0];
  // Above the guardian's socket number, so that placing it there always makes a new copy.
  const int guardian_end = posix::move_above(ends[1], helper::guardian_socket + 1);
  if (guardian_end < 0) {
    const int error = errno;
    ::close(shell_end);
    return fail_errno("could not create the job", error);
  }
  std::string name = helper::guardian_name;
  std::string shell = std::to_string(::getpid());
  char* const argv[] = {name.data(), shell.data(), nullptr};
  char* const no_environment[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, guardian_end, helper::guardian_socket);
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, helper::program_path(*program).c_str(), &actions, nullptr, argv, no_environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(guardian_end);
  if (error != 0) {
    ::close(shell_end);
    return fail_errno("could not create the job", error);
  }
  auto state = std::make_unique<State>();
  state->socket = shell_end;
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

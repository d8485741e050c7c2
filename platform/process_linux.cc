// Linux: a child starts as the helper program in its role "tavoro-start"
// (helper/process_start.cc), through posix_spawn: the shell's memory is never copied, which in
// a process holding a web engine costs far more than the exec of the small helper. The
// child's streams, session and signal state are set by posix_spawn; the helper waits at the
// gate of a job until the job has accepted its group, so no instant exists in which the
// program runs unguarded, then enters the working folder and becomes the program. Failed
// steps come back through a close-on-exec pipe.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "platform/helper/program.h"
#include "platform/helper/protocol.h"
#include "platform/job.h"
#include "platform/linux_support.h"

namespace tavoro::platform {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// The helper's fixed descriptors and the standard streams are placed by number, and a source
// must never be one of the targets: sources are numbered `lowest` or above, close-on-exec.
Result<UniqueFd> copy_above(int fd, int lowest, std::string_view what) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) return fail_errno(std::string("could not prepare the ") + std::string(what));
  return UniqueFd(copy);
}

Status keep_above(UniqueFd& fd, int lowest, std::string_view what) {
  const int kept = posix::move_above(fd.release(), lowest);
  if (kept < 0) return fail_errno(std::string("could not prepare the ") + std::string(what));
  fd = UniqueFd(kept);
  return {};
}

// A pipe whose ends are numbered `lowest` or above: clear of 0, 1 and 2 even when the shell
// runs with those closed.
Result<std::array<UniqueFd, 2>> make_pipe(int lowest) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno("could not create a pipe");
  std::array<UniqueFd, 2> pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  for (auto& end : pipe) {
    if (auto kept = keep_above(end, lowest, "pipe"); !kept) return std::unexpected(kept.error());
  }
  return pipe;
}

// Children the shell let go of without reaping; reaped at the next spawn.
std::mutex g_abandoned_mutex;
std::vector<int> g_abandoned;

void reap_abandoned() {
  std::lock_guard lock(g_abandoned_mutex);
  std::erase_if(g_abandoned, [](int pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

void abandon(int pid) {
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
  std::lock_guard lock(g_abandoned_mutex);
  g_abandoned.push_back(pid);
}

ExitStatus status_from_wait(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::signalled(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

Process::Process(int pid, Session session, std::intptr_t output, std::intptr_t error)
    : m_pid(pid), m_session(session), m_output(output), m_error(error) {}

Process::Process(Process&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_session(other.m_session),
      m_output(std::exchange(other.m_output, no_pipe)),
      m_error(std::exchange(other.m_error, no_pipe)),
      m_reaped(std::exchange(other.m_reaped, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    m_pid = std::exchange(other.m_pid, -1);
    m_session = other.m_session;
    m_output = std::exchange(other.m_output, no_pipe);
    m_error = std::exchange(other.m_error, no_pipe);
    m_reaped = std::exchange(other.m_reaped, std::nullopt);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (m_output != no_pipe) ::close(static_cast<int>(m_output));
  if (m_error != no_pipe) ::close(static_cast<int>(m_error));
  m_output = m_error = no_pipe;
  if (m_pid > 0 && !m_reaped) abandon(m_pid);
  m_pid = -1;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (m_reaped) return m_reaped;
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place: its id, and the id of its group, stay ours.
  if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return fail_errno("could not query the process");
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  if (info.si_code == CLD_EXITED) return std::optional(ExitStatus::exited(info.si_status));
  return std::optional(ExitStatus::signalled(info.si_status));
}

Result<ExitStatus> Process::wait() {
  if (m_reaped) return *m_reaped;
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno("could not wait for the process");
  }
  m_reaped = status_from_wait(status);
  return *m_reaped;
}

Status Process::kill_group() {
  if (m_reaped || m_pid <= 0) return {};
  // Before the reap the ids cannot have been reused, so this reaches exactly our child and
  // the members of its group.
  // A child that has not reached setsid yet has no group of its own: kill it by its id too.
  if (m_session == Session::detached && ::kill(-m_pid, SIGKILL) != 0 && errno != ESRCH) {
    return fail_errno("could not kill the process");
  }
  if (::kill(m_pid, SIGKILL) != 0 && errno != ESRCH) return fail_errno("could not kill the process");
  return {};
}

Result<Process> spawn(const ProcessOptions& options) {
  reap_abandoned();
  if (options.job && options.session != Session::detached) {
    return fail("a process in a job needs a detached session");
  }
  if (options.input.kind == StreamKind::capture) return fail("standard input cannot be captured");

  // Everything the child needs, built now.
  const std::string program = options.program.string();
  std::vector<std::string> argument_texts;
  argument_texts.reserve(options.arguments.size() + 1);
  argument_texts.push_back(program);
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argument_texts) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_texts;
  for (const auto& [name, value] : options.environment) environment_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment_texts) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string working_folder = options.working_folder.string();

  UniqueFd null_device;
  const auto needs_null = [](const StreamChoice& choice) { return choice.kind == StreamKind::null_device; };
  if (needs_null(options.input) || needs_null(options.output) || needs_null(options.error)) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail_errno("could not open /dev/null");
    null_device = UniqueFd(fd);
    if (auto kept = keep_above(null_device, 3, "null device"); !kept) return std::unexpected(kept.error());
  }

  // Per standard stream: the descriptor the child puts in place (-1: leave as is) and, for a
  // capture, the shell's reading end.
  std::array<UniqueFd, 3> sources;
  std::array<UniqueFd, 3> readers;
  const std::array<const StreamChoice*, 3> choices{&options.input, &options.output, &options.error};
  for (std::size_t i = 0; i < 3; ++i) {
    switch (choices[i]->kind) {
      case StreamKind::null_device: {
        auto copy = copy_above(null_device.get(), 3, "null device");
        if (!copy) return std::unexpected(copy.error());
        sources[i] = std::move(*copy);
        break;
      }
      case StreamKind::inherit:
        break;
      case StreamKind::capture: {
        auto pipe = make_pipe(3);
        if (!pipe) return std::unexpected(pipe.error());
        readers[i] = std::move((*pipe)[0]);
        sources[i] = std::move((*pipe)[1]);
        break;
      }
      case StreamKind::file: {
        if (i == 0) return fail("standard input cannot be a file");
        // Output and error on the same path share one open file, and so its offset.
        if (i == 2 && choices[1]->kind == StreamKind::file && choices[1]->path == choices[2]->path) {
          auto copy = copy_above(sources[1].get(), 3, "output file");
          if (!copy) return std::unexpected(copy.error());
          sources[i] = std::move(*copy);
          break;
        }
        const int fd = ::open(choices[i]->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return fail_errno("could not open " + choices[i]->path.string());
        sources[i] = UniqueFd(fd);
        // An older file may carry wider rights.
        if (::fchmod(fd, 0600) != 0) return fail_errno("could not open " + choices[i]->path.string());
        if (auto kept = keep_above(sources[i], 3, "output file"); !kept) return std::unexpected(kept.error());
        break;
      }
    }
  }

  const auto helper_program = helper::program_fd();
  if (!helper_program) return fail("could not start a process: " + helper_program.error().text);
  auto report = make_pipe(helper::gate_fd + 1);
  if (!report) return std::unexpected(report.error());
  std::array<UniqueFd, 2> gate;  // [0] the child's end, [1] the shell's
  if (options.job) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return fail_errno("could not create a socket pair");
    gate = {UniqueFd(ends[0]), UniqueFd(ends[1])};
    if (auto kept = keep_above(gate[0], helper::gate_fd + 1, "job gate"); !kept) {
      return std::unexpected(kept.error());
    }
  }

  // The helper's arguments: its role, the gate, the shell, the working folder, then the
  // program's own; its environment is the program's.
  std::string role = helper::start_name;
  std::string gate_word = options.job ? "gate" : "no-gate";
  std::string shell = std::to_string(::getpid());
  std::string folder = working_folder;
  std::vector<char*> helper_argv{role.data(), gate_word.data(), shell.data(), folder.data()};
  helper_argv.insert(helper_argv.end(), argv.begin(), argv.end());

  SpawnSettings settings;
  for (int target = 0; target < 3; ++target) {
    if (sources[target].get() >= 0) posix_spawn_file_actions_adddup2(&settings.actions, sources[target].get(), target);
  }
  posix_spawn_file_actions_adddup2(&settings.actions, (*report)[1].get(), helper::report_fd);
  if (options.job) posix_spawn_file_actions_adddup2(&settings.actions, gate[0].get(), helper::gate_fd);
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&settings.attributes, &all_signals);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.session == Session::detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&settings.attributes, flags);

  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, helper::program_path(*helper_program).c_str(), &settings.actions,
                                    &settings.attributes, helper_argv.data(), envp.data());
  if (started != 0) return fail_errno("could not start a process", started);

  (*report)[1].reset();
  gate[0].reset();
  for (auto& source : sources) source.reset();
  Process process(pid, options.session, readers[1].release(), readers[2].release());

  if (options.job) {
    if (auto added = options.job->add(pid); !added) {
      gate[1].reset();  // even a child the kill missed then stops at the gate
      (void)process.kill_group();
      (void)process.wait();
      return fail("could not place the process in its job: " + added.error().text);
    }
    const char go = 1;
    // A child that died before the gate shows up below through its report or its status.
    (void)::send(gate[1].get(), &go, 1, MSG_NOSIGNAL);
    gate[1].reset();
  }

  helper::StartFailure failure{};
  ssize_t got;
  do {
    got = ::read((*report)[0].get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return process;  // the program is running
  (void)process.wait();
  if (options.job) options.job->remove(pid);
  if (got != static_cast<ssize_t>(sizeof failure)) return fail("the process failed to start");
  const std::string message = system_message(failure.error);
  switch (failure.step) {
    case helper::StartStep::gate:
      return fail("the process was not released by its job");
    case helper::StartStep::working_folder:
      return fail("could not enter the working folder " + working_folder + ": " + message);
    case helper::StartStep::exec:
      break;
  }
  return fail(program + ": " + message);
}

Result<std::size_t> Process::read_output(std::span<char> buffer) {
  if (m_output == no_pipe) return fail("standard output is not captured");
  while (true) {
    const ssize_t got = ::read(static_cast<int>(m_output), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(system_message(errno));
  }
}

Result<Completed> run_to_completion(const ProcessOptions& options) {
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Process process = std::move(*spawned);
  Completed completed;
  std::array<pollfd, 2> watch{pollfd{static_cast<int>(process.m_output), POLLIN, 0},
                              pollfd{static_cast<int>(process.m_error), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&completed.output, &completed.error};
  char buffer[65536];
  for (;;) {
    // A negative descriptor is skipped by poll: that stream was not captured or has ended.
    if (watch[0].fd < 0 && watch[1].fd < 0) break;
    if (::poll(watch.data(), watch.size(), -1) < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      (void)process.kill_group();
      (void)process.wait();
      return fail_errno("could not read the process output", error);
    }
    for (std::size_t i = 0; i < watch.size(); ++i) {
      if (watch[i].fd < 0 || watch[i].revents == 0) continue;
      const ssize_t got = ::read(watch[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        watch[i].fd = -1;
      }
    }
  }
  auto status = process.wait();
  if (!status) return std::unexpected(status.error());
  // Reaped: its group number may be reused, so the job must forget it.
  if (options.job != nullptr) options.job->remove(process.id());
  completed.status = *status;
  return completed;
}

}  // namespace tavoro::platform

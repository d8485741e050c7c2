// Linux: a double fork with setsid; exec failures come back through a close-on-exec pipe.
// The installer is a shell script run by /bin/sh.
#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>

#include "platform/file.h"

namespace tavoro::platform {
namespace {

// Between fork and exec only async-signal-safe calls are allowed: everything the child
// needs is prepared before the fork.
[[noreturn]] void report_and_exit(int pipe_fd, int error) {
  (void)!::write(pipe_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

// storage owns copies of the program path and arguments, and argv points into them, so storage
// must outlive execv; both are built before the fork.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> storage;
  storage.push_back(program.string());
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The fallback loop's bound is also fixed before the fork: a soft limit of 1024 covers
  // descriptors 3 to 1023, and an unlimited one gives 65536.
  rlimit limit{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(limit.rlim_cur)
                         : 65536;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_errno("pipe");
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(system_message(error));
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The child becomes a session leader with no controlling terminal, then forks; the grandchild,
    // which is not a session leader, is the one that runs the program.
    if (::setsid() < 0) report_and_exit(pipe_fds[1], errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(pipe_fds[1], errno);
    // The middle child exits at once, so the grandchild is re-parented and the parent's waitpid
    // below returns quickly.
    if (grandchild > 0) ::_exit(0);

    // Fork keeps the signal mask and ignored signals, and exec keeps them too, so both are reset
    // to the defaults here.
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      ::sigaction(signal_number, &default_action, nullptr);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(pipe_fds[1], errno);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(null_fd, fd) < 0) report_and_exit(pipe_fds[1], errno);
    }
    // When /dev/null itself landed on 0, 1 or 2, it is now a standard descriptor and stays open.
    if (null_fd > 2) ::close(null_fd);
    // Every other descriptor closes at exec; the report pipe is already close-on-exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) {
        if (fd != pipe_fds[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::execv(argv[0], argv.data());
    report_and_exit(pipe_fds[1], errno);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  // The grandchild holds the write end until exec closes it, so this read waits for the exec: 0
  // bytes means the program started, a whole int is the failing call's errno, and anything else is
  // a short read.
  do {
    got = ::read(pipe_fds[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return fail(system_message(error));
  if (got != 0) return fail("the program could not be started");
  return {};
}

// Exactly the first ten bytes are read; a shorter file, or one whose first line names another
// interpreter, fails the comparison.
Status start_installer(const std::filesystem::path& installer, const std::vector<std::string>& arguments) {
  constexpr std::string_view interpreter_line = "#!/bin/sh\n";
  const auto start = read_file(installer, interpreter_line.size());
  if (!start) return std::unexpected(start.error());
  if (*start != interpreter_line) return fail("it is not an installer (it does not begin with #!/bin/sh)");
  std::vector<std::string> script_and_arguments{installer.string()};
  script_and_arguments.insert(script_and_arguments.end(), arguments.begin(), arguments.end());
  return start_detached("/bin/sh", script_and_arguments);
}

}  // namespace tavoro::platform

// Stands in for the till server's python3 in the benchmark's resource folder: appends
// "begin {job} {ns}" to the file "records" beside it, runs the real runtime (python3.real
// beside it) with the same arguments and environment, appends "end {job} {ns}" when that
// ends, and exits as it did. {job} is POS_LOG_NAME, {ns} CLOCK_MONOTONIC in nanoseconds.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string beside_me(const char* name) {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return name;
  std::string self(path, static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/') + 1) + name;
}

void record(const char* what) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const char* job = std::getenv("POS_LOG_NAME");
  char line[256];
  const int size = std::snprintf(line, sizeof line, "%s %s %lld\n", what, job ? job : "-",
                                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  const int fd = ::open(beside_me("records").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line, static_cast<std::size_t>(size));
  ::close(fd);
}

}  // namespace

int main(int, char** argv) {
  record("begin");
  std::string real = beside_me("python3.real");
  argv[0] = real.data();  // the runtime finds its own files from its (resolved) name
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(real.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  record("end");
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

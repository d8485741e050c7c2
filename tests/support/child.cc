// A child with piped standard streams (see child.h).
#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace tavoro::testing {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // A child that has gone must not take the test down with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  // On failure m_pid stays -1, m_stdin stays -1 and no reader starts, so send writes nothing and
  // wait_exit gives nullopt.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  // Its own process group, so the processes it starts end with it.
  m_pid = spawn(argv, env, {.input = in[0], .output = out[1], .error = inherit_stream, .own_process_group = true});
  // The parent's copies of the child's ends are closed; while out[1] stayed open here, the
  // reader's read would never reach end of file.
  close(in[0]);
  close(out[1]);
  m_stdin = in[1];
  const int reader_fd = out[0];
  m_reader = std::thread([this, reader_fd] {
    std::string pending;
    std::array<char, 4096> buffer;
    ssize_t got = 0;
    // Output is cut at each newline, e.g. "a\nb" stores "a" and keeps "b" pending; text after the
    // last newline is never stored.
    while ((got = read(reader_fd, buffer.data(), buffer.size())) > 0) {
      pending.append(buffer.data(), static_cast<std::size_t>(got));
      std::size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        m_changed.notify_all();
      }
    }
    close(reader_fd);
  });
}

Child::~Child() {
  close_input();
  // Input is closed first so a child reading it can end by itself; then SIGTERM goes to the whole
  // group (negative pid), with SIGKILL after 3 s.
  if (m_pid > 0 && !wait_exit(0ms)) {
    kill(-m_pid, SIGTERM);
    if (!wait_exit(3s)) {
      kill(-m_pid, SIGKILL);
      (void)wait_exit(5s);
    }
  }
  // Helpers the child started may keep the pipe open a little longer.
  if (m_pid > 0) kill(-m_pid, SIGKILL);
  // Joining comes after the kill, since the read only ends once every holder of the pipe is gone.
  if (m_reader.joinable()) m_reader.join();
}

void Child::send(const std::string& line) {
  const std::string text = line + "\n";
  if (m_stdin >= 0) (void)!write(m_stdin, text.data(), text.size());
}

void Child::close_input() {
  if (m_stdin >= 0) close(m_stdin);
  m_stdin = -1;
}

std::optional<std::string> Child::wait_for_line(const std::function<bool(const std::string&)>& test,
                                                std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(m_mutex);
  std::optional<std::string> found;
  // The predicate rescans from `from` on every wake-up, so a line already stored when the call
  // starts is found at once.
  m_changed.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < m_lines.size(); ++i) {
      if (test(m_lines[i])) {
        found = m_lines[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> Child::wait_for_prefix(const std::string& prefix, std::chrono::milliseconds timeout,
                                                  std::size_t from) {
  return wait_for_line([&prefix](const std::string& line) { return line.starts_with(prefix); }, timeout, from);
}

std::size_t Child::line_count() const {
  std::lock_guard lock(m_mutex);
  return m_lines.size();
}

std::vector<std::string> Child::lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

// waitpid can reap the child only once, so the first result is kept and returned on every later
// call.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  if (m_exit_code) return m_exit_code;
  if (m_pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // A death by signal becomes 128 plus its number, e.g. SIGTERM (15) gives 143.
      m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_exit_code;
    }
    // With a timeout of 0 the child is checked exactly once before giving up.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tavoro::testing

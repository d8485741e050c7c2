// A child process with piped standard input and output, read line by line: for tests and
// benchmarks that talk to a program through a line protocol. Started through spawn.h.
// Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"

namespace tavoro::testing {

using namespace std::chrono_literals;

// A child process; its standard output is collected line by line.
class Child {
 public:
  // The program gets exactly `env` (see environment_with); standard error is this process's.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return m_pid; }
  void send(const std::string& line);
  void close_input();
  // The first line from index `from` on that satisfies the test; nothing after the timeout.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& test,
                                           std::chrono::milliseconds timeout, std::size_t from = 0);
  std::optional<std::string> wait_for_prefix(const std::string& prefix, std::chrono::milliseconds timeout,
                                             std::size_t from = 0);
  std::size_t line_count() const;
  std::vector<std::string> lines() const;
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::optional<int> m_exit_code;
};

}  // namespace tavoro::testing

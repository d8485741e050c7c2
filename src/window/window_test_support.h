// Processes for the window shell's integration test and benchmark: a child process with
// piped standard streams, next to the shared private display and command-line helpers.
// Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/eventually.h"
#include "tests/temp_folder.h"
#include "tests/x_display.h"

namespace tavoro::window::testing {

using namespace std::chrono_literals;

// A child process; its standard output is collected line by line.
class Child {
 public:
  // env: variables to set (an empty value removes the variable).
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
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

using tavoro::testing::eventually;
using tavoro::testing::TempFolder;
using tavoro::testing::run_command;
using tavoro::testing::tool_exists;
using tavoro::testing::XDisplay;

}  // namespace tavoro::window::testing

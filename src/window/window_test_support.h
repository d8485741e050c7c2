// Processes and displays for the window shell's integration test and benchmark: a child
// process with piped standard streams, a private Xvfb display, an optional openbox, and
// small X queries through the command-line tools. Test thread only.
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

// A private X display (Xvfb chooses a free number), optionally with openbox managing it.
class Display {
 public:
  enum class Manager { none, openbox };
  Display(int width, int height, Manager manager);
  ~Display();
  bool ok() const { return m_ok; }
  // Xvfb or openbox is not installed (as opposed to installed but failing).
  bool tool_missing() const { return m_tool_missing; }
  const std::string& name() const { return m_name; }
  const std::string& error() const { return m_error; }

 private:
  pid_t m_xvfb = -1;
  std::unique_ptr<Child> m_openbox;
  std::string m_name;
  std::string m_error;
  bool m_ok = false;
  bool m_tool_missing = false;
};

// Runs a shell command line; its standard output.
std::string run_command(const std::string& command);

using tavoro::testing::eventually;
using tavoro::testing::TempFolder;

bool tool_exists(const std::string& name);

}  // namespace tavoro::window::testing

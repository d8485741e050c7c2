// A private X display for tests and benchmarks: Xvfb on a free number, optionally managed by
// openbox. Start-ups across all test processes on the machine take turns (a lock file), the
// display is proven to answer (and to be managed) before it is handed out, and a start that
// does not come up is thrown away and tried again; the servers are waited for when the
// display ends, so a closing display never overlaps the next one that takes its number.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavoro::testing {

class XDisplay {
 public:
  enum class Manager { none, openbox };
  XDisplay(int width, int height, Manager manager);
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay();

  bool ok() const { return !m_name.empty(); }
  // Xvfb or openbox is not installed (as opposed to installed but failing).
  bool tool_missing() const { return m_tool_missing; }
  // ":N" once ok.
  const std::string& name() const { return m_name; }
  // Why the display could not be had (with what each attempt saw).
  const std::string& error() const { return m_error; }

 private:
  bool attempt(int width, int height, Manager manager, std::string& why);
  void stop();

  pid_t m_xvfb = -1;
  pid_t m_openbox = -1;
  std::string m_name;
  std::string m_error;
  bool m_tool_missing = false;
};

// Runs a shell command line; its standard output.
std::string run_command(const std::string& command);
bool tool_exists(const std::string& name);

}  // namespace tavoro::testing

// What a test's programs may start beside them, kept to the test: a private session bus in the
// runtime folder a test gives its program, and the check that nothing started with a test's
// folder outlives the test. Test threads only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace tavoro::testing {

// A session bus of the test's own at {runtime folder}/bus, where GLib and libdbus look for the
// user's bus before they would autolaunch one through the X display (a daemon that outlives the
// test). Nothing on it is started on demand, so no accessibility bus is launched beside the
// program either. Ends with the object.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& runtime_folder);
  bool running() const { return !m_address.empty(); }
  pid_t daemon_id() const { return m_daemon ? m_daemon->pid() : -1; }
  // "unix:path={runtime folder}/bus", for a program that is given DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return m_address; }

 private:
  std::unique_ptr<Child> m_daemon;
  std::string m_address;
};

// Every process but this one whose command line or environment names `folder` (or a path
// below it), as "{pid} {command line}": what was started for a test that used the folder.
std::vector<std::string> processes_naming(const std::filesystem::path& folder);

// Waits up to `limit` for the processes naming `folder` to end, kills those that do not and
// answers them: what the test left running.
std::vector<std::string> end_processes_naming(const std::filesystem::path& folder, std::chrono::milliseconds limit);

// Ends a test's processes, then its bus: the processes naming `folder` other than the bus daemon
// are waited for up to `limit` (and then killed) while the bus still runs, because one that asks
// for the session bus once it is gone autolaunches a daemon that outlives the test. Answers what
// the test left running, the bus's own leftovers included.
std::vector<std::string> end_processes_then_bus(const std::filesystem::path& folder,
                                                std::unique_ptr<PrivateSessionBus>& bus,
                                                std::chrono::milliseconds limit);

}  // namespace tavoro::testing

// The test's private session bus and the check for processes a test left (see session_bus.h).
#include "tests/support/session_bus.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/eventually.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_folder.h"

namespace tavoro::testing {
namespace {

// No service folders: nothing can be started on demand.
constexpr const char* bus_configuration = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@PATH@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Whether the NUL-separated list names the folder itself or a path below it.
bool names_folder(const std::string& list, const std::string& folder) {
  // Each occurrence is checked. For folder "/tmp/a", "/tmp/a/x" and "/tmp/a" followed by NUL or
  // the end match, but "/tmp/ab" does not.
  for (auto at = list.find(folder); at != std::string::npos; at = list.find(folder, at + 1)) {
    const std::size_t after = at + folder.size();
    if (after == list.size() || list[after] == '/' || list[after] == '\0') return true;
  }
  return false;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& runtime_folder) {
  const std::filesystem::path socket = runtime_folder / "bus";
  std::string configuration = bus_configuration;
  // Six is the length of "@PATH@".
  configuration.replace(configuration.find("@PATH@"), 6, socket.string());
  const std::filesystem::path configuration_file = runtime_folder / "bus.conf";
  std::ofstream(configuration_file) << configuration;
  // The daemon stays in the foreground, so it is the Child itself, and prints its address on
  // standard output. It gets an empty DBUS_SESSION_BUS_ADDRESS.
  m_daemon =
      std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--config-file=" + configuration_file.string(),
                                                       "--nofork", "--print-address=1"},
                              environment_with({{"DBUS_SESSION_BUS_ADDRESS", ""}}));
  // If no "unix:" line arrives within 10 seconds, m_address stays empty and running() is false.
  if (m_daemon->wait_for_prefix("unix:", 10s)) m_address = "unix:path=" + socket.string();
}

std::vector<std::string> processes_naming(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  const std::string name = folder.string();
  std::error_code gone;  // processes end while the list is read
  // The error code ends the loop instead of throwing when /proc cannot be read further.
  for (std::filesystem::directory_iterator entry("/proc", gone), end; !gone && entry != end; entry.increment(gone)) {
    const std::string pid = entry->path().filename().string();
    // Non-numeric /proc entries are not processes, and this test program is skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    const std::string command = read_file(entry->path() / "cmdline");
    // A process matches if the folder appears in its command line or its environment.
    if (!names_folder(command, name) && !names_folder(read_file(entry->path() / "environ"), name)) continue;
    std::string shown = command;
    for (auto& c : shown) c = c == '\0' ? ' ' : c;
    // The leading pid lets callers recover it with std::stoi, for example "4242 python3 /tmp/t/x".
    found.push_back(pid + " " + shown);
  }
  return found;
}

std::vector<std::string> end_processes_naming(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  std::vector<std::string> left;
  // Polls every 100 ms; if the list empties within `limit`, nothing is reported. Otherwise the
  // list is read again, and those processes are killed and returned.
  if (eventually([&] { return processes_naming(folder).empty(); }, limit, 100ms)) return left;
  left = processes_naming(folder);
  for (const auto& process : left) kill(std::stoi(process), SIGKILL);
  return left;
}

std::vector<std::string> end_processes_then_bus(const std::filesystem::path& folder,
                                                std::unique_ptr<PrivateSessionBus>& bus,
                                                std::chrono::milliseconds limit) {
  // The trailing space keeps pid 12 from matching an entry for pid 123. Without a bus, "-" matches
  // nothing, since every entry starts with a digit.
  const std::string daemon = bus ? std::to_string(bus->daemon_id()) + " " : std::string("-");
  auto others = [&] {
    auto found = processes_naming(folder);
    std::erase_if(found, [&](const std::string& process) { return process.starts_with(daemon); });
    return found;
  };
  std::vector<std::string> left;
  if (!eventually([&] { return others().empty(); }, limit, 100ms)) {
    left = others();
    for (const auto& process : left) kill(std::stoi(process), SIGKILL);
  }
  // The bus is ended only after the others are gone. The second pass reports the daemon if it
  // outlives its object, along with anything still naming the folder.
  bus.reset();
  const auto rest = end_processes_naming(folder, limit);
  left.insert(left.end(), rest.begin(), rest.end());
  return left;
}

}  // namespace tavoro::testing

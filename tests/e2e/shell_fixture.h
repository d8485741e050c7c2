// The end-to-end tests' fixture: the real tavoro_pos_desktop with the demo till server, on a
// display of its own (Xvfb with the openbox window manager), in a fresh data folder per test,
// and the helpers that look at it from outside (processes, HTTP, X). Test threads only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/session_bus.h"
#include "tests/support/shell_log_reader.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_display.h"

namespace tavoro::e2e {

using namespace std::chrono_literals;
using tavoro::testing::eventually;
using tavoro::testing::read_file;
using tavoro::testing::spawn;
using tavoro::testing::TempFolder;
using tavoro::testing::write_file;
using tavoro::testing::XDisplay;

inline const std::filesystem::path program = std::filesystem::path(TAVORO_BINARY_DIR) / "shell" / "tavoro_pos_desktop";

// Runs a command to its end and answers its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> code;
  eventually(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code;
}

inline std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> result;
  std::istringstream all(read_file("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(all, entry, '\0');) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) result[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return result;
}

// The till server (daphne) started for this data folder, if one runs.
inline std::optional<pid_t> till_server_of(const std::filesystem::path& data_folder) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find("daphne") == std::string::npos) continue;
    const auto env = environment_of(std::stoi(name));
    const auto it = env.find("CLOUD_DATA_DIR");
    if (it != env.end() && it->second == data_folder.string()) {
      // A zombie has ended already.
      if (read_file(entry.path() / "stat").find(") Z ") != std::string::npos) continue;
      return std::stoi(name);
    }
  }
  return std::nullopt;
}

inline std::string http(std::uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[1024];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return answer;
}

// One display with a window manager for the whole suite.
inline const XDisplay& display() {
  static const XDisplay shared(1280, 800, XDisplay::Manager::openbox);
  return shared;
}

class ShellEndToEnd : public ::testing::Test, protected tavoro::testing::ShellLogReader {
 protected:
  void SetUp() override {
    if (display().tool_missing()) GTEST_SKIP() << "no private display: " << display().error();
    ASSERT_TRUE(display().ok()) << display().error();
    std::filesystem::create_directories(temp / "share");
    std::filesystem::create_directories(temp / "run");
    std::filesystem::create_directories(temp / "home");
    chmod((temp / "run").c_str(), 0700);
    data = temp / "share" / "com.tavoro.pos";
    // Where the shell's libraries look before they would autolaunch a bus on the display.
    bus = std::make_unique<tavoro::testing::PrivateSessionBus>(temp / "run");
    ASSERT_TRUE(bus->running()) << "no private session bus";
  }
  // Everything the test started, and anything that started, ends with it: the till server
  // and the web processes follow the shell.
  void TearDown() override {
    for (const pid_t pid : started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    const auto left = tavoro::testing::end_processes_then_bus(temp.path(), bus, 20s);
    EXPECT_TRUE(left.empty()) << "left running by the test:\n" << ::testing::PrintToString(left);
  }

  std::vector<std::string> shell_environment() const {
    return {"PATH=/usr/bin:/bin",
            "DISPLAY=" + display().name(),
            "HOME=" + (temp / "home").string(),
            "XDG_DATA_HOME=" + (temp / "share").string(),
            "XDG_RUNTIME_DIR=" + (temp / "run").string(),
            "LANG=C.UTF-8",
            "PYTHONPATH=/should/not/reach/the/till/server"};
  }

  pid_t start_shell() {
    const int out = open((temp / "shell.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const pid_t pid = spawn({program.string()}, shell_environment(), {.output = out});
    close(out);
    started.push_back(pid);
    return pid;
  }

  // Sends input until `done` holds: a page still painting on a busy machine swallows it.
  bool press_until(const std::string& command, const std::function<bool()>& done) const {
    return eventually(
        [&] {
          x(command);
          return eventually(done, 5s);
        },
        60s);
  }

  std::string x(const std::string& command) const { return capture("DISPLAY=" + display().name() + " " + command); }
  // The viewable top-level window titled "Tavoro POS" (GTK also keeps an unmapped leader
  // window of that name), or nothing.
  std::string main_window_id() const {
    std::istringstream ids(x("xdotool search --name '^Tavoro POS$' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
      if (x("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos) return id;
    }
    return "";
  }
  bool main_window_viewable() const { return !main_window_id().empty(); }
  void screenshot(const std::string& name) const {
    x("import -window root " + (std::filesystem::path(TAVORO_BINARY_DIR) / ("e2e-" + name + ".png")).string());
  }

  TempFolder temp;
  std::unique_ptr<tavoro::testing::PrivateSessionBus> bus;
  std::vector<pid_t> started;
};

}  // namespace tavoro::e2e

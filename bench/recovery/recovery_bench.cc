// How fast the till is back after its server was killed: from kill -9 of the till server to
// the till page opened again in the window (the till server's "launch: the till page was
// opened"), against a plain relaunch (the till server's POST /restart) measured the same way
// in the same run, alternating. Also how long the shell took to notice the end. Every round
// starts a fresh shell on a fresh data folder, so each measures the first restart of a run:
// in one long run the pause between automatic restarts grows until the till has been up for
// a while (as designed), and later rounds would time that pause instead of the recovery.
// Usage: recovery_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_info.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_display.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tavoro::testing::environment_of;
using tavoro::testing::read_file;
using tavoro::testing::spawn;
using tavoro::testing::till_server_of;
const fs::path program = fs::path(TAVORO_BINARY_DIR) / "shell" / "tavoro_pos_desktop";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void post_restart(std::uint16_t port, const std::string& secret) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST /restart HTTP/1.1\r\nX-Launch-Secret: " + secret + "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[256];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  close(fd);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  std::optional<tavoro::testing::XDisplay> own_display;
  if (display.empty()) {
    own_display.emplace(1280, 800, tavoro::testing::XDisplay::Manager::openbox);
    if (!own_display->ok()) {
      std::fprintf(stderr, "no display: %s\n", own_display->error().c_str());
      return 1;
    }
    display = own_display->name();
  }
  const std::string opened = "launch: the till page was opened";

  std::vector<double> relaunch_times, recovery_times, notice_times;
  for (int round = 0; round < rounds; ++round) {
    const tavoro::testing::TempFolder temp;
    fs::create_directories(temp / "run");
    fs::permissions(temp / "run", fs::perms::owner_all);
    const fs::path data = temp / "com.tavoro.pos";
    const fs::path shell_log = data / "logs" / "shell.log";
    const fs::path till_log = data / "logs" / "pos.log";
    const pid_t shell = spawn({program.string()},
                              {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "HOME=" + temp.path().string(),
                               "XDG_DATA_HOME=" + temp.path().string(), "XDG_RUNTIME_DIR=" + (temp / "run").string()});
    const auto fail = [&](const char* what) {
      std::fprintf(stderr, "round %d: %s\n", round + 1, what);
      kill(shell, SIGKILL);
      waitpid(shell, nullptr, 0);
      return 1;
    };
    if (!wait_for([&] { return count_of(read_file(till_log), opened) == 1; }, std::chrono::seconds(120))) {
      return fail("the till did not come up");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto server = till_server_of(data);
    if (!server) return fail("no till server");
    const auto env = environment_of(*server);
    const std::string secret = env.at("POS_LAUNCH_SECRET");
    const std::string restart_url = env.at("POS_SHELL_RESTART_URL");
    const auto control_port = static_cast<std::uint16_t>(std::stoi(restart_url.substr(17)));

    // A plain relaunch, asked for by the till server.
    std::size_t before = count_of(read_file(till_log), opened);
    auto start = Clock::now();
    post_restart(control_port, secret);
    if (!wait_for([&] { return count_of(read_file(till_log), opened) > before; }, std::chrono::seconds(120))) {
      return fail("the relaunch did not open the till");
    }
    relaunch_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The till server killed.
    const auto killed = till_server_of(data);
    if (!killed) return fail("no till server after the relaunch");
    before = count_of(read_file(till_log), opened);
    const std::size_t ends_before = count_of(read_file(shell_log), "the till server ended by itself");
    start = Clock::now();
    kill(*killed, SIGKILL);
    if (!wait_for([&] { return count_of(read_file(shell_log), "the till server ended by itself") > ends_before; },
                  std::chrono::seconds(10))) {
      return fail("the shell did not notice the end of the till server");
    }
    notice_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!wait_for([&] { return count_of(read_file(till_log), opened) > before; }, std::chrono::seconds(120))) {
      return fail("the recovery did not open the till");
    }
    recovery_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    std::printf("round %d: plain relaunch %.3f s, recovery after kill -9 %.3f s (ratio %.2fx; noticed after %.0f ms)\n",
                round + 1, relaunch_times.back(), recovery_times.back(), recovery_times.back() / relaunch_times.back(),
                notice_times.back() * 1000.0);
    std::fflush(stdout);
    // The job guardian ends the till server with the shell; the next round starts on a quiet machine.
    wait_for([&] { return !till_server_of(data).has_value(); }, std::chrono::seconds(10));
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < relaunch_times.size(); ++i) ratios.push_back(recovery_times[i] / relaunch_times[i]);
  const double relaunch = median(relaunch_times), recovery = median(recovery_times), notice = median(notice_times);
  std::printf("median: plain relaunch %.3f s; recovery from kill -9 to the till page %.3f s (ratio %.3fx)\n", relaunch,
              recovery, recovery / relaunch);
  std::printf("median of the rounds' ratios: %.3fx (target 1.1x)\n", median(ratios));
  std::printf("median time to notice the end of the till server: %.0f ms\n", notice * 1000.0);
  return 0;
}

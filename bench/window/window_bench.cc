// The window shell against WebKitGTK's own MiniBrowser, in the same run on the same private
// display: time from process start to the first paint of the start page, and the resident
// memory of the browser with its web and network processes once the page is up. Prints
// medians and the ratios shell / MiniBrowser.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/child.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_display.h"

namespace {

using namespace tavoro::testing;

// A fixed install path; main checks it is executable before doing anything else.
const std::string mini_browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// Resident kilobytes of the process and all its descendants.
long tree_rss_kb(pid_t root) {
  // Maps every pid under /proc to its parent pid, read from the stat line.
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      // Entries that are not numbers, such as self, give 0 and are skipped.
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text;
      std::getline(stat, text);
      // The command name sits in parentheses and may itself contain spaces or ')'. Searching from
      // the last ')' finds its end; substr(close + 2) skips ") " and leaves the state and then the
      // parent pid.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(proc);
  }
  std::set<pid_t> tree{root};
  // Passes repeat until one adds nothing. A child can have a lower pid than its parent, so a
  // single pass in pid order could miss descendants.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  // Adds up VmRSS, in kB, for each process in the tree. A process that exits before its status is
  // read contributes nothing, and pages shared between processes are counted once for each.
  for (pid_t pid : tree) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // atol skips the blanks after "VmRSS:" and stops at the " kB" unit.
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
    }
  }
  return total;
}

struct Sample {
  double start_ms = 0;
  long rss_kb = 0;
};

std::optional<Sample> measure(Child& server, const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env) {
  // The line count from before the launch goes to wait_for_prefix, marking where this launch's
  // output begins in the server's log.
  const auto from = server.line_count();
  const auto started = std::chrono::steady_clock::now();
  Child browser(argv, environment_with(env));
  // The first paint is read from the page server's output, not from the browser itself.
  if (!server.wait_for_prefix("painted", 60s, from)) return std::nullopt;
  Sample sample;
  // Counts from just before the browser process starts until the server reports the paint.
  sample.start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Let the processes settle after the first paint before reading their memory.
  std::this_thread::sleep_for(1500ms);
  sample.rss_kb = tree_rss_kb(browser.pid());
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, even for 0 or a non-numeric argument.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (access(mini_browser.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "MiniBrowser is not installed at %s\n", mini_browser.c_str());
    return 1;
  }
  // A private 1280x800 display without a window manager, shared by both browsers.
  XDisplay display(1280, 800, XDisplay::Manager::none);
  if (!display.ok()) {
    std::fprintf(stderr, "no display: %s\n", display.error().c_str());
    return 1;
  }
  Child server({"/usr/bin/python3", TAVORO_SOURCE_DIR "/src/window/testdata/page_server.py"}, environment_with());
  // The page server announces its port as "port N"; substr(5) keeps N.
  auto port_line = server.wait_for_prefix("port ", 10s);
  if (!port_line) return 1;
  const std::string url = "http://127.0.0.1:" + port_line->substr(5) + "/bench.html";

  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "run");
  // Owner-only permissions, as the XDG base directory rules require for XDG_RUNTIME_DIR.
  std::filesystem::permissions(folder.path() / "run", std::filesystem::perms::owner_all);
  // Both browsers get the same environment. The XDG folders under the temporary folder keep each
  // browser's state out of the user's own.
  const std::map<std::string, std::string> env{
      {"DISPLAY", display.name()},
      {"XDG_RUNTIME_DIR", (folder.path() / "run").string()},
      {"XDG_DATA_HOME", (folder.path() / "data").string()},
      {"XDG_CACHE_HOME", (folder.path() / "cache").string()},
      {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
      {"NO_AT_BRIDGE", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", ""},
      {"GDK_BACKEND", "x11"},
      {"TAVORO_TEST_INSTANCE", "window-bench"},
      {"TAVORO_TEST_FIRST_PAGE", url},
  };

  std::vector<double> shell_ms, shell_kb, peer_ms, peer_kb;
  for (int round = 0; round < rounds; ++round) {
    // Alternate the order so neither always runs on a warmer cache.
    for (int turn = 0; turn < 2; ++turn) {
      // Round 0 runs the shell first and MiniBrowser second; round 1 reverses that order, and so
      // on.
      const bool shell_turn = (round + turn) % 2 == 0;
      auto sample = shell_turn ? measure(server, {TAVORO_BINARY_DIR "/tests/support/window_shell_test_app"}, env)
                               : measure(server, {mini_browser, url}, env);
      if (!sample) {
        std::fprintf(stderr, "%s did not paint the page\n", shell_turn ? "the shell" : "MiniBrowser");
        return 1;
      }
      (shell_turn ? shell_ms : peer_ms).push_back(sample->start_ms);
      (shell_turn ? shell_kb : peer_kb).push_back(static_cast<double>(sample->rss_kb));
    }
  }
  // Ratios above 1 mean the shell is slower or larger. The printed targets are not enforced, and
  // the program returns 0 either way.
  const double start_ratio = median(shell_ms) / median(peer_ms);
  const double memory_ratio = median(shell_kb) / median(peer_kb);
  std::printf("window shell vs MiniBrowser, %d rounds, medians\n", rounds);
  std::printf("start to first paint: shell %.0f ms, MiniBrowser %.0f ms, ratio %.2f (target <= 1.20)\n",
              median(shell_ms), median(peer_ms), start_ratio);
  // Converts kB to MiB for printing only; the ratio uses the kB medians.
  std::printf("resident memory with web processes: shell %.0f MiB, MiniBrowser %.0f MiB, ratio %.2f (target <= 1.10)\n",
              median(shell_kb) / 1024, median(peer_kb) / 1024, memory_ratio);
  return 0;
}

// The shell's own overhead: from process start to "the till is up" in shell.log, minus the
// time the demo till server needs by itself (migrate, daily backup, daphne until /healthz
// answers 200) with the very environment the shell gave it; and the resident memory of the
// shell with its web processes while the till page is shown. Usage: shell_bench [rounds]
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_display.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tavoro::testing::read_file;
using tavoro::testing::spawn;
const fs::path resources = fs::path(TAVORO_BINARY_DIR) / "shell";

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd) {
  const pid_t pid = spawn(argv, env, {.folder = cwd});
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

long rss_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

std::vector<std::string> environment_of(pid_t pid) {
  std::vector<std::string> env;
  std::istringstream all(read_file("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(all, entry, '\0');) env.push_back(entry);
  return env;
}

std::string value_of(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return "";
}

bool healthy(const std::string& port, const std::string& secret) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + port + "/healthz";
  const std::string header = "X-Launch-Secret: " + secret;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status == 200;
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
    own_display.emplace(1280, 800, tavoro::testing::XDisplay::Manager::none);
    if (!own_display->ok()) {
      std::fprintf(stderr, "no display: %s\n", own_display->error().c_str());
      return 1;
    }
    display = own_display->name();
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<double> shell_times, peer_times, memory_mib;
  for (int round = 0; round < rounds; ++round) {
    char name[] = "/tmp/tavoro-bench-shell-XXXXXX";
    const fs::path temp = mkdtemp(name);
    fs::create_directories(temp / "run");
    fs::permissions(temp / "run", fs::perms::owner_all);
    const fs::path data = temp / "com.tavoro.pos";
    const fs::path log = data / "logs" / "shell.log";

    const auto start = Clock::now();
    const pid_t shell = spawn({(resources / "tavoro_pos_desktop").string()},
                              {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "HOME=" + temp.string(),
                               "XDG_DATA_HOME=" + temp.string(), "XDG_RUNTIME_DIR=" + (temp / "run").string()});
    while (read_file(log).find("the till is up on port") == std::string::npos) {
      if (Clock::now() - start > std::chrono::seconds(120)) {
        std::fprintf(stderr, "the till did not come up\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    shell_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    // Let the till page paint, then count the shell and its web processes (not the till server).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long kib = 0;
    std::vector<std::string> till_env;
    for (const pid_t pid : all_pids()) {
      if (pid != shell && parent_of(pid) != shell) continue;
      const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline.find("daphne") != std::string::npos) {
        till_env = environment_of(pid);
        continue;
      }
      kib += rss_kib(pid);
    }
    memory_mib.push_back(static_cast<double>(kib) / 1024.0);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The till server by itself, with the environment the shell gave it, on a fresh database.
    for (const char* stale : {"pos.sqlite3", "pos.sqlite3-wal", "pos.sqlite3-shm"}) fs::remove(data / stale);
    fs::remove_all(data / "backups");
    fs::create_directories(data / "backups");
    const fs::path app = resources / "app";
    const std::string python = (resources / "python" / "bin" / "python3").string();
    std::string till_port;
    {
      // The port is the one the shell used: read it back from the log line.
      const std::string text = read_file(log);
      const auto at = text.find("the till is up on port ");
      till_port = text.substr(at + 23, text.find('\n', at) - at - 23);
    }
    const std::string secret = value_of(till_env, "POS_LAUNCH_SECRET");
    const auto peer_start = Clock::now();
    run({python, "manage.py", "migrate", "--noinput"}, till_env, app);
    run({python, "manage.py", "backup_db", "--if-stale"}, till_env, app);
    const pid_t server = spawn({python, "-m", "daphne", "-v", "0", "-b", "127.0.0.1", "-p", till_port, "src.asgi:application"},
                               till_env, {.folder = app});
    while (!healthy(till_port, secret)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    peer_times.push_back(std::chrono::duration<double>(Clock::now() - peer_start).count());
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    fs::remove_all(temp);
    std::printf("round %d: shell %.3f s, till server by itself %.3f s, memory %.1f MiB\n", round + 1,
                shell_times.back(), peer_times.back(), memory_mib.back());
  }
  const double shell = median(shell_times), peer = median(peer_times);
  std::printf("median: process start to \"the till is up\" %.3f s; the till server by itself %.3f s\n", shell, peer);
  std::printf("the shell's own overhead: %.0f ms (ratio %.3fx)\n", (shell - peer) * 1000.0, shell / peer);
  std::printf("resident memory of the shell and its web processes with the till page shown: %.1f MiB\n",
              median(memory_mib));
  return 0;
}

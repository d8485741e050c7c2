// The shell's own overhead: from process start to "the till is up" in shell.log, minus the
// time the demo till server needs by itself (migrate, daily backup, daphne until /healthz
// answers 200) with the very environment the shell gave it; and the resident memory of the
// shell with its web processes while the till page is shown, against WebKitGTK's MiniBrowser
// showing the same page. The till server's python runs through a recorder (python_recorder.cc)
// that notes when each of its processes begins and ends, which breaks the shell's own time
// down. Both the shell and MiniBrowser get the session bus the bench runs in (scripts/bench
// gives it one), as a desktop session would. Usage: shell_bench [rounds [shell program]];
// another build's program can be measured the same way for a before-and-after comparison.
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
const fs::path minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// A resource folder of the bench's own: a copy of the shell and its window module (it finds its
// resources beside its executable), the till server's program folder, and the recorder in
// place of python3.
fs::path lay_out_resources(const fs::path& folder, const fs::path& program) {
  fs::create_directories(folder / "python" / "bin");
  fs::copy_file(program, folder / "tavoro_pos_desktop", fs::copy_options::overwrite_existing);
  // The window toolkit's module, which the program loads from beside itself.
  const fs::path module = program.parent_path() / "libtavoro_window_gtk.so";
  if (fs::exists(module)) fs::copy_file(module, folder / module.filename(), fs::copy_options::overwrite_existing);
  fs::create_symlink(fs::read_symlink(resources / "app"), folder / "app");
  fs::copy_file(TAVORO_PYTHON_RECORDER, folder / "python" / "bin" / "python3");
  fs::create_symlink(fs::read_symlink(resources / "python" / "bin" / "python3"),
                     folder / "python" / "bin" / "python3.real");
  return folder;
}

// begin/end times (ns, steady clock) of each job the recorder saw, by job name.
struct Span {
  double begin = -1, end = -1;
};
std::map<std::string, Span> read_records(const fs::path& file) {
  std::map<std::string, Span> spans;
  std::istringstream lines(read_file(file));
  std::string what, job;
  long long ns = 0;
  while (lines >> what >> job >> ns) (what == "begin" ? spans[job].begin : spans[job].end) = static_cast<double>(ns);
  return spans;
}

double ns_of(Clock::time_point time) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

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

std::string command_line(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cmdline"); }

// The process and everything below it, leaving out the subtrees whose command line holds `skip`.
std::vector<pid_t> tree_of(pid_t root, const std::string& skip = "\x01") {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const pid_t pid : all_pids()) children[parent_of(pid)].push_back(pid);
  std::vector<pid_t> tree{root}, todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (const pid_t child : children[pid]) {
      if (command_line(child).find(skip) != std::string::npos) continue;
      tree.push_back(child);
      todo.push_back(child);
    }
  }
  return tree;
}

long rss_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The process's proportional share: a page shared by n processes counts 1/n in each, so the
// libraries the browser's processes share count once over all of them.
long pss_kib(pid_t pid) {
  std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);)
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  return 0;
}

// The memory of a group of processes, MiB: resident (each process counting every page it
// maps) and proportional.
struct Footprint {
  double resident = 0, proportional = 0;
};

// Sums the processes' memory; `label` names them in a line per process when given.
Footprint footprint_of(const std::vector<pid_t>& pids, const char* label) {
  long resident_kib = 0, proportional_kib = 0;
  for (const pid_t pid : pids) {
    resident_kib += rss_kib(pid);
    proportional_kib += pss_kib(pid);
    if (label != nullptr) {
      std::string name = command_line(pid);
      name = name.substr(0, name.find('\0'));
      std::printf("  %s process %s: %.1f MiB\n", label, name.substr(name.rfind('/') + 1).c_str(),
                  rss_kib(pid) / 1024.0);
    }
  }
  return {resident_kib / 1024.0, proportional_kib / 1024.0};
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
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status == 200;
}

// What a desktop session gives a program it starts: the display, the home and data folders and
// the session bus (when the bench runs inside one, as in scripts/bench).
std::vector<std::string> desktop_environment(const std::string& display, const fs::path& temp) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "DISPLAY=" + display, "HOME=" + temp.string(),
                               "XDG_DATA_HOME=" + temp.string(), "XDG_RUNTIME_DIR=" + (temp / "run").string()};
  if (const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS"))
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  return env;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Where the time of one start goes, in ms.
struct Breakdown {
  std::vector<double> to_migrate, migrate, to_backup, backup, to_server, server_to_up;

  // One start, from its begin and "up" times and the recorder's spans of its jobs.
  void add(std::map<std::string, Span> spans, Clock::time_point start, Clock::time_point up) {
    const double ms = 1e-6;
    to_migrate.push_back((spans["migrate"].begin - ns_of(start)) * ms);
    migrate.push_back((spans["migrate"].end - spans["migrate"].begin) * ms);
    to_backup.push_back((spans["backup"].begin - spans["migrate"].end) * ms);
    backup.push_back((spans["backup"].end - spans["backup"].begin) * ms);
    to_server.push_back((spans["pos"].begin - spans["backup"].end) * ms);
    server_to_up.push_back((ns_of(up) - spans["pos"].begin) * ms);
  }
};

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

  char own_name[] = "/tmp/tavoro-bench-resources-XXXXXX";
  const fs::path program = argc > 2 ? fs::path(argv[2]) : resources / "tavoro_pos_desktop";
  const fs::path own_resources = lay_out_resources(mkdtemp(own_name), program);
  const fs::path records = own_resources / "python" / "bin" / "records";
  std::vector<double> shell_times, peer_times, memory_mib, peer_memory_mib, pss_mib, peer_pss_mib;
  Breakdown shell_parts, peer_parts;
  for (int round = 0; round < rounds; ++round) {
    char name[] = "/tmp/tavoro-bench-shell-XXXXXX";
    const fs::path temp = mkdtemp(name);
    fs::remove(records);
    fs::create_directories(temp / "run");
    fs::permissions(temp / "run", fs::perms::owner_all);
    const fs::path data = temp / "com.tavoro.pos";
    const fs::path log = data / "logs" / "shell.log";

    const auto start = Clock::now();
    const pid_t shell = spawn({(own_resources / "tavoro_pos_desktop").string()}, desktop_environment(display, temp));
    while (read_file(log).find("the till is up on port") == std::string::npos) {
      if (Clock::now() - start > std::chrono::seconds(120)) {
        std::fprintf(stderr, "the till did not come up\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto up = Clock::now();
    shell_times.push_back(std::chrono::duration<double>(up - start).count());
    shell_parts.add(read_records(records), start, up);

    // Let the till page paint, then count the shell and its web processes (not the till server).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::string> till_env;
    for (const pid_t pid : all_pids()) {
      if (parent_of(pid) == shell && command_line(pid).find("daphne") != std::string::npos)
        till_env = environment_of(pid);
    }
    const Footprint shell_memory = footprint_of(tree_of(shell, "daphne"), round == 0 ? "shell" : nullptr);
    memory_mib.push_back(shell_memory.resident);
    pss_mib.push_back(shell_memory.proportional);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The till server by itself, with the environment the shell gave it, on a fresh database.
    for (const char* stale : {"pos.sqlite3", "pos.sqlite3-wal", "pos.sqlite3-shm"}) fs::remove(data / stale);
    fs::remove_all(data / "backups");
    fs::create_directories(data / "backups");
    const fs::path app = resources / "app";
    const std::string python = (own_resources / "python" / "bin" / "python3").string();
    std::string till_port;
    {
      // The port is the one the shell used: read it back from the log line.
      const std::string text = read_file(log);
      const auto at = text.find("the till is up on port ");
      till_port = text.substr(at + 23, text.find('\n', at) - at - 23);
    }
    const std::string secret = value_of(till_env, "POS_LAUNCH_SECRET");
    fs::remove(records);
    const auto peer_start = Clock::now();
    const auto job_env = [&till_env](const std::string& job) {
      auto env = till_env;
      for (auto& entry : env)
        if (entry.starts_with("POS_LOG_NAME=")) entry = "POS_LOG_NAME=" + job;
      return env;
    };
    run({python, "manage.py", "migrate", "--noinput"}, job_env("migrate"), app);
    run({python, "manage.py", "backup_db", "--if-stale"}, job_env("backup"), app);
    const pid_t server =
        spawn({python, "-m", "daphne", "-v", "0", "-b", "127.0.0.1", "-p", till_port, "src.asgi:application"}, till_env,
              {.folder = app, .own_process_group = true});
    while (!healthy(till_port, secret)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto peer_up = Clock::now();
    peer_times.push_back(std::chrono::duration<double>(peer_up - peer_start).count());
    peer_parts.add(read_records(records), peer_start, peer_up);

    // WebKitGTK's MiniBrowser showing the same till page from the same server.
    if (fs::exists(minibrowser)) {
      const std::string launch = "http://127.0.0.1:" + till_port + "/launch/?s=" + secret;
      // Full-screen, as the shell shows the till.
      const pid_t browser = spawn({minibrowser.string(), "--full-screen", launch}, desktop_environment(display, temp),
                                  {.own_process_group = true});
      // As for the shell: from the till server's own note that its launch address was asked
      // for (the shell's start left one such note in the same log), two seconds to paint.
      const auto count_launches = [&data] {
        const std::string text = read_file(data / "logs" / "pos.log");
        std::size_t count = 0;
        for (auto at = text.find("launch: the till page was opened"); at != std::string::npos;
             at = text.find("launch: the till page was opened", at + 1))
          ++count;
        return count;
      };
      const auto browser_start = Clock::now();
      while (count_launches() < 2 && Clock::now() - browser_start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const Footprint browser_memory = footprint_of(tree_of(browser), round == 0 ? "MiniBrowser" : nullptr);
      peer_memory_mib.push_back(browser_memory.resident);
      peer_pss_mib.push_back(browser_memory.proportional);
      kill(-browser, SIGKILL);
      waitpid(browser, nullptr, 0);
    }
    // The whole group: the recorder's python and daphne's own children go with it.
    kill(-server, SIGKILL);
    waitpid(server, nullptr, 0);
    fs::remove_all(temp);
    std::printf("round %d: shell %.3f s, till server by itself %.3f s, memory %.1f MiB (MiniBrowser %.1f MiB)\n",
                round + 1, shell_times.back(), peer_times.back(), memory_mib.back(),
                peer_memory_mib.empty() ? 0.0 : peer_memory_mib.back());
  }
  // The program's own start: run without a display it loads its libraries (not the window
  // toolkit's module, which it loads only after start-up has begun), finds it cannot open the
  // display and stops, before any of its start-up work.
  std::vector<double> load_ms;
  for (int round = 0; round < rounds; ++round) {
    char name[] = "/tmp/tavoro-bench-load-XXXXXX";
    const fs::path temp = mkdtemp(name);
    const auto begin = Clock::now();
    run({(own_resources / "tavoro_pos_desktop").string()},
        {"PATH=/usr/bin:/bin", "HOME=" + temp.string(), "XDG_DATA_HOME=" + temp.string(),
         "XDG_RUNTIME_DIR=" + temp.string()},
        temp);
    load_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    fs::remove_all(temp);
  }
  fs::remove_all(own_resources);
  const double shell = median(shell_times), peer = median(peer_times);
  std::printf("median: process start to \"the till is up\" %.3f s; the till server by itself %.3f s\n", shell, peer);
  std::printf("the shell's own overhead: %.0f ms (ratio %.3fx)\n", (shell - peer) * 1000.0, shell / peer);
  // Each round's shell and till server by itself ran back to back, so a round's difference
  // varies less with the machine's load than the two medians apart.
  std::vector<double> differences;
  for (std::size_t round = 0; round < shell_times.size(); ++round)
    differences.push_back((shell_times[round] - peer_times[round]) * 1000.0);
  std::printf("the shell's own overhead, median of the rounds' differences: %.0f ms\n", median(differences));
  std::printf("resident memory of the shell and its web processes with the till page shown: %.1f MiB\n",
              median(memory_mib));
  if (!peer_memory_mib.empty()) {
    std::printf("MiniBrowser with its web processes showing the same page: %.1f MiB (ratio %.3fx)\n",
                median(peer_memory_mib), median(memory_mib) / median(peer_memory_mib));
    std::printf(
        "proportional set size, shared pages counted once: the shell %.1f MiB, MiniBrowser %.1f MiB (ratio %.3fx)\n",
        median(pss_mib), median(peer_pss_mib), median(pss_mib) / median(peer_pss_mib));
  }
  // Medians per step, ms; "by itself" is the same till server started straight from here.
  std::printf("where the time goes (median ms)         shell   by itself\n");
  const auto row = [](const char* what, const std::vector<double>& shell_ms, const std::vector<double>& peer_ms) {
    std::printf("  %-36s %7.0f %9.0f\n", what, median(shell_ms), median(peer_ms));
  };
  row("process start to migrate begins", shell_parts.to_migrate, peer_parts.to_migrate);
  row("migrate runs", shell_parts.migrate, peer_parts.migrate);
  row("migrate ended to backup begins", shell_parts.to_backup, peer_parts.to_backup);
  row("backup runs", shell_parts.backup, peer_parts.backup);
  row("backup ended to server begins", shell_parts.to_server, peer_parts.to_server);
  row("server begins to the till is up", shell_parts.server_to_up, peer_parts.server_to_up);
  std::printf(
      "of the time before migrate begins: the program loading its own libraries (run without a display) %.0f ms\n",
      median(load_ms));
  return 0;
}

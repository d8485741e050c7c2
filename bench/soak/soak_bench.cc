// A day at the till, compressed: the real program with the demo till server on a private
// display with a window manager, for MINUTES minutes (default 10). Ten seconds stand for an
// hour of a shop day (the build checks for updates every 10 s instead of hourly):
//   - a sale every 200 ms through the till page's own form (its access key, Alt+S), each
//     sale's number noted as the page confirms it (the till server's "the till page confirms
//     sale N"), and the font catalogue once a minute (Alt+F); the page asks update_status on
//     every load;
//   - the till server killed with kill -9 every 2 minutes, the web process every 3 minutes,
//     the till server stopped (SIGSTOP) once, at 4.5 minutes (the hang path, apart from the
//     newer release's download at minute 5 of a 10-minute run);
//   - a loopback HTTPS release host with the installed version, and a newer release published
//     halfway, which the program downloads and verifies (and never installs: the page is not
//     asked to).
// Samples every second (memory, descriptors, threads, zombies), prints a table every 30 s and
// at the end each figure against its target, what each event did to the shell's memory, and
// what the shell's RSS gained by mapping and which descriptors it added from minute 2 to the
// end; writes soak.csv and soak.png (memory and descriptors over time) into the working folder.
// Usage: soak_bench [minutes]   (scripts/bench soak [minutes] configures the tree it needs)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/process_info.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_display.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tavoro::testing;
const fs::path program = fs::path(TAVORO_BINARY_DIR) / "shell" / "tavoro_pos_desktop";
const fs::path release_tool = fs::path(TAVORO_BINARY_DIR) / "tools" / "release" / "tavoro_release";
constexpr double simulated_hour_seconds = 10.0;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Bytes of a file (0 when missing) or of a whole folder.
long long bytes_of(const fs::path& file_or_folder) {
  long long total = 0;
  std::error_code ec;
  if (!fs::is_directory(file_or_folder, ec)) {
    const auto size = fs::file_size(file_or_folder, ec);
    return ec ? 0 : static_cast<long long>(size);
  }
  for (fs::recursive_directory_iterator it(file_or_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) total += static_cast<long long>(it->file_size(ec));
  return total;
}

// The bytes written to a log that is rotated now and then (daphne.log moves to daphne.log.1 at
// every start of the till server): a smaller file than last time is a fresh one.
class LogGrowth {
 public:
  explicit LogGrowth(fs::path file) : m_file(std::move(file)) {}
  long long written() {
    const long long size = bytes_of(m_file);
    m_written += size >= m_last ? size - m_last : size;
    m_last = size;
    return m_written;
  }

 private:
  fs::path m_file;
  long long m_last = 0, m_written = 0;
};

double load_average() {
  double load = 0;
  std::istringstream(read_file("/proc/loadavg")) >> load;
  return load;
}

// The whole lines a growing file got since the last call.
class NewLines {
 public:
  explicit NewLines(fs::path file) : m_file(std::move(file)) {}
  std::string next() {
    std::ifstream in(m_file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    got.resize(got.rfind('\n') == std::string::npos ? 0 : got.rfind('\n') + 1);
    m_offset += got.size();
    return got;
  }

 private:
  fs::path m_file;
  std::size_t m_offset = 0;
};

// One look at the program, every second.
struct Sample {
  double t = 0;                         // seconds since the till was first up
  double shell_rss = 0, shell_pss = 0;  // MiB, the shell's own process
  double shell_anonymous = 0;            // MiB of it that are its own pages, not mapped files
  double web_rss = 0, web_pss = 0;      // MiB, its web content processes together
  double network_rss = 0;               // MiB, its network process
  long fds = 0, threads = 0, zombies = 0, web_processes = 0;
  long long shell_log = 0, daphne_log = 0, pos_log = 0;  // bytes written since the start
  long long backups = 0;
  double load = 0;
};

struct Event {
  double t;
  std::string what;
};

// The shell's web processes by kind.
bool is_web_process(pid_t pid) { return command_line(pid).find("WebKitWebProcess") != std::string::npos; }
bool is_network_process(pid_t pid) { return command_line(pid).find("WebKitNetworkProcess") != std::string::npos; }

class Soak {
 public:
  Soak(pid_t shell, fs::path data, Clock::time_point start) : m_shell(shell), m_data(std::move(data)), m_start(start) {}

  double now() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

  void note(const std::string& what) {
    std::lock_guard lock(m_mutex);
    m_events.push_back({now(), what});
    std::printf("%7.1f s  %s\n", now(), what.c_str());
    std::fflush(stdout);
  }

  // Once a second: the figures; every 200 ms: zombies under the shell and the till page's openings.
  void watch(const std::atomic<bool>& stop) {
    auto next_sample = Clock::now();
    while (!stop) {
      const auto tree = tree_of(m_shell);
      const double t = now();
      for (const pid_t pid : tree) {
        const auto stat = stat_of(pid);
        if (stat && stat->state == 'Z' && !m_zombie_since.contains(pid)) m_zombie_since[pid] = t;
      }
      for (auto it = m_zombie_since.begin(); it != m_zombie_since.end();) {
        const auto stat = stat_of(it->first);
        if (!stat || stat->state != 'Z') {
          m_longest_zombie = std::max(m_longest_zombie, t - it->second);
          it = m_zombie_since.erase(it);
        } else {
          m_longest_zombie = std::max(m_longest_zombie, t - it->second);
          ++it;
        }
      }
      if (m_downloaded_at < 0 && m_shell_lines.next().find("downloaded and verified") != std::string::npos)
        m_downloaded_at = t;
      if (const std::size_t opened = count_of(m_pos_lines.next(), "launch: the till page was opened"); opened > 0) {
        std::lock_guard lock(m_mutex);
        m_openings.insert(m_openings.end(), opened, t);
      }
      if (Clock::now() >= next_sample) {
        sample(tree, t);
        next_sample += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void sample(const std::vector<pid_t>& tree, double t) {
    Sample s;
    s.t = t;
    s.shell_rss = rss_kib(m_shell) / 1024.0;
    s.shell_pss = pss_kib(m_shell) / 1024.0;
    s.shell_anonymous = anonymous_rss_kib(m_shell) / 1024.0;
    for (const pid_t pid : tree) {
      if (is_web_process(pid)) {
        s.web_rss += rss_kib(pid) / 1024.0;
        s.web_pss += pss_kib(pid) / 1024.0;
        ++s.web_processes;
      } else if (is_network_process(pid)) {
        s.network_rss += rss_kib(pid) / 1024.0;
      }
      const auto stat = stat_of(pid);
      if (stat && stat->state == 'Z') ++s.zombies;
    }
    s.fds = descriptor_count(m_shell);
    s.threads = thread_count(m_shell);
    s.shell_log = m_shell_log.written();
    s.daphne_log = m_daphne_log.written();
    s.pos_log = m_pos_log.written();
    s.backups = bytes_of(m_data / "backups");
    s.load = load_average();
    std::lock_guard lock(m_mutex);
    m_samples.push_back(s);
  }

  std::vector<Sample> samples() const {
    std::lock_guard lock(m_mutex);
    return m_samples;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::vector<double> openings() const {
    std::lock_guard lock(m_mutex);
    return m_openings;
  }
  double longest_zombie() const { return m_longest_zombie; }
  double downloaded_at() const { return m_downloaded_at; }
  std::size_t zombies_left() const { return m_zombie_since.size(); }

 private:
  pid_t m_shell;
  fs::path m_data;
  Clock::time_point m_start;
  mutable std::mutex m_mutex;
  std::vector<Sample> m_samples;
  std::vector<Event> m_events;
  std::vector<double> m_openings;
  NewLines m_pos_lines{m_data / "logs" / "pos.log"}, m_shell_lines{m_data / "logs" / "shell.log"};
  std::atomic<double> m_downloaded_at = -1;
  std::map<pid_t, double> m_zombie_since;
  double m_longest_zombie = 0;
  LogGrowth m_shell_log{m_data / "logs" / "shell.log"}, m_daphne_log{m_data / "logs" / "daphne.log"},
      m_pos_log{m_data / "logs" / "pos.log"};
};

// What the shell holds at one moment, for telling apart what grew: resident KiB by what is
// mapped (a library's path, "[heap]", "[anon]" for unnamed memory) and where its descriptors point.
struct Holdings {
  std::map<std::string, long> resident_kib;
  std::multiset<std::string> descriptors;
};

Holdings holdings_of(pid_t pid) {
  Holdings h;
  std::ifstream smaps(proc_path(pid, "smaps"));
  std::string line, mapping;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      std::string skip;
      for (int i = 0; i < 4; ++i) fields >> skip;
      mapping.clear();
      std::getline(fields >> std::ws, mapping);
      if (mapping.empty()) mapping = "[anon]";
    } else if (first == "Rss:") {
      long kib = 0;
      fields >> kib;
      h.resident_kib[mapping] += kib;
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc_path(pid, "fd"), ec)) {
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) h.descriptors.insert(target.string());
  }
  return h;
}

// What grew from `before` to `after`: the mappings that gained more than 256 KiB, and the
// descriptors added.
void print_growth(const Holdings& before, const Holdings& after) {
  std::vector<std::pair<long, std::string>> grown;
  for (const auto& [mapping, kib] : after.resident_kib) {
    const auto was = before.resident_kib.find(mapping);
    const long growth = kib - (was == before.resident_kib.end() ? 0 : was->second);
    if (growth > 256) grown.emplace_back(growth, mapping);
  }
  std::sort(grown.rbegin(), grown.rend());
  std::printf("  what the shell's RSS gained from minute 2 to the end, by mapping:\n");
  for (const auto& [growth, mapping] : grown) std::printf("    %+7.1f MiB  %s\n", growth / 1024.0, mapping.c_str());
  std::multiset<std::string> added;
  std::set_difference(after.descriptors.begin(), after.descriptors.end(), before.descriptors.begin(),
                      before.descriptors.end(), std::inserter(added, added.end()));
  std::printf("  descriptors the shell opened from minute 2 to the end and still holds:%s\n",
              added.empty() ? " none" : "");
  for (const auto& target : added) std::printf("    %s\n", target.c_str());
}

// The last sample at or before time t.
const Sample& at(const std::vector<Sample>& samples, double t) {
  const Sample* found = &samples.front();
  for (const auto& s : samples)
    if (s.t <= t) found = &s;
  return *found;
}

void key(const std::string& display, const std::string& keys) {
  const pid_t pid = spawn({"/usr/bin/xdotool", "key", keys}, {"DISPLAY=" + display});
  waitpid(pid, nullptr, 0);
}

// A signed manifest of `version` on the release host, its installer `size` bytes.
bool publish(const tavoro::update::testing::HttpsServer& server, const fs::path& private_key,
             const std::string& version, std::size_t size) {
  const std::string name = "Tavoro-POS-" + version + "-x64-setup.exe";
  const fs::path installer = server.folder() / name;
  {
    std::ofstream out(installer, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t written = 0; written < size; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
  const fs::path unsigned_manifest = server.folder() / "latest.unsigned.json";
  const std::string make = quoted(release_tool) + " manifest " + version + " 0.1.0 " + server.url("/files/" + name) +
                           " https://127.0.0.1/notes " + quoted(installer) + " >" + quoted(unsigned_manifest);
  const std::string sign = quoted(release_tool) + " sign " + quoted(private_key) + " " + quoted(unsigned_manifest) +
                           " " + quoted(server.folder() / "latest.json.part");
  if (std::system(make.c_str()) != 0 || std::system(sign.c_str()) != 0) return false;
  fs::rename(server.folder() / "latest.json.part", server.folder() / "latest.json");
  return true;
}

std::string newer_than(const std::string& version) {
  int major = 0, minor = 0, patch = 0;
  std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch + 1);
}

std::set<long> confirmed_sales(const fs::path& pos_log) {
  std::set<long> sales;
  const std::string text = read_file(pos_log);
  const std::string mark = "the till page confirms sale ";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
    sales.insert(std::atol(text.c_str() + at + mark.size()));
  return sales;
}

std::set<long> sales_in_database(const fs::path& database) {
  std::set<long> sales;
  std::istringstream ids(run_command("sqlite3 -readonly " + quoted(database) + " 'select id from till_sale' 2>&1"));
  for (long id; ids >> id;) sales.insert(id);
  return sales;
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const double length = minutes * 60.0;
  if (std::string(TAVORO_SOAK_CA_FILE).empty()) {
    std::fprintf(stderr, "this build has no loopback release host: run it through scripts/bench soak\n");
    return 2;
  }
  const fs::path authority_folder = fs::path(TAVORO_SOAK_CA_FILE).parent_path();
  const tavoro::update::testing::TestAuthority authority{authority_folder / "ca.pem", authority_folder / "server.pem",
                                                         authority_folder / "server.key"};
  const fs::path private_key = fs::path(TAVORO_SOAK_RELEASE_KEY_FILE).parent_path() / "release-private.pem";
  const std::string host = TAVORO_SOAK_RELEASE_HOST;
  const int port = std::atoi(host.substr(host.rfind(':') + 1).c_str());

  const XDisplay display(1280, 800, XDisplay::Manager::openbox);
  if (!display.ok()) {
    std::fprintf(stderr, "no display: %s\n", display.error().c_str());
    return 1;
  }
  const TempFolder temp;
  fs::create_directories(temp / "served");
  const tavoro::update::testing::HttpsServer server(authority, temp / "served", port);
  if (!server.running() || !publish(server, private_key, TAVORO_SOAK_VERSION, 8 << 20)) {
    std::fprintf(stderr, "the release host on port %d did not start\n", port);
    return 1;
  }
  fs::create_directories(temp / "run");
  fs::permissions(temp / "run", fs::perms::owner_all);
  const fs::path data = temp / "com.tavoro.pos";
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               "DISPLAY=" + display.name(),
                               "HOME=" + temp.path().string(),
                               "XDG_DATA_HOME=" + temp.path().string(),
                               "XDG_RUNTIME_DIR=" + (temp / "run").string(),
                               "LANG=C.UTF-8"};
  if (const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS"))
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);

  std::printf("soak: %.0f minutes (%.0f simulated hours), load at the start %.2f\n", minutes,
              length / simulated_hour_seconds, load_average());
  const auto launched = Clock::now();
  const pid_t shell = spawn({program.string()}, env, {.own_process_group = true});
  const auto opened = [&] {
    return count_of(read_file(data / "logs" / "pos.log"), "launch: the till page was opened");
  };
  while (opened() == 0) {
    if (Clock::now() - launched > std::chrono::seconds(180)) {
      std::fprintf(stderr, "the till did not come up\n%s\n", read_file(data / "logs" / "shell.log").c_str());
      kill(-shell, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the page paints

  Soak soak(shell, data, Clock::now());
  std::atomic<bool> stop = false;
  std::thread watcher([&] { soak.watch(stop); });
  std::atomic<long> presses = 0;
  std::thread seller([&] {
    auto next = Clock::now();
    while (!stop) {
      key(display.name(), "alt+s");
      ++presses;
      next += std::chrono::milliseconds(200);
      std::this_thread::sleep_until(next);
    }
  });

  // The day's events, in order.
  std::vector<Event> plan;
  for (double t = 120; t < length; t += 120) plan.push_back({t, "kill -9 of the till server"});
  for (double t = 180; t < length; t += 180) plan.push_back({t, "kill -9 of the web process"});
  for (double t = 30; t < length; t += 60) plan.push_back({t, "the font catalogue"});
  if (length > 270) plan.push_back({270, "SIGSTOP of the till server"});
  plan.push_back({length / 2, "a newer release published"});
  std::stable_sort(plan.begin(), plan.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
  std::vector<double> server_faults;
  const std::string newer = newer_than(TAVORO_SOAK_VERSION);
  double table_at = 30;
  std::size_t checks_before_newer = 0;
  double newer_at = 0;
  std::printf("    time  shell RSS/PSS MiB  web RSS/PSS MiB  fds  threads  zombies  load\n");
  // Taken just before the first fault at 120 s.
  std::optional<Holdings> at_minute2;
  const auto note_minute2 = [&] {
    if (!at_minute2 && soak.now() >= 115) at_minute2 = holdings_of(shell);
  };
  const auto print_row = [&] {
    const auto samples = soak.samples();
    if (samples.empty()) return;
    const Sample& s = samples.back();
    std::printf("%7.0f s  %7.1f %7.1f    %7.1f %7.1f  %4ld  %6ld  %6ld  %5.2f\n", s.t, s.shell_rss, s.shell_pss,
                s.web_rss, s.web_pss, s.fds, s.threads, s.zombies, s.load);
    std::fflush(stdout);
  };
  for (const Event& event : plan) {
    while (soak.now() < event.t) {
      note_minute2();
      if (soak.now() >= table_at) {
        print_row();
        table_at += 30;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (event.what == "the font catalogue") {
      key(display.name(), "alt+f");
      continue;
    }
    soak.note(event.what);
    if (event.what.find("till server") != std::string::npos) {
      const auto server_pid = till_server_of(data);
      if (!server_pid) {
        soak.note("no till server ran");
        continue;
      }
      kill(*server_pid, event.what.starts_with("SIGSTOP") ? SIGSTOP : SIGKILL);
      server_faults.push_back(soak.now());
    } else if (event.what.find("web process") != std::string::npos) {
      for (const pid_t pid : tree_of(shell))
        if (is_web_process(pid)) kill(pid, SIGKILL);
    } else {
      checks_before_newer = count_of(read_file(temp / "served" / "requests.log"), "/pos/latest.json");
      newer_at = soak.now();
      publish(server, private_key, newer, 8 << 20);
    }
  }
  while (soak.now() < length) {
    note_minute2();
    if (soak.now() >= table_at) {
      print_row();
      table_at += 30;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  seller.join();
  watcher.join();
  const Holdings at_end = holdings_of(shell);
  const auto samples = soak.samples();
  const auto events = soak.events();
  const auto openings = soak.openings();
  const std::string shell_log = read_file(data / "logs" / "shell.log");

  // The end: the shell asked to stop as the session would; its children go with it.
  kill(shell, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = waitpid(shell, nullptr, WNOHANG) == shell;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(-shell, SIGKILL);
    waitpid(shell, nullptr, 0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const bool till_server_left = till_server_of(data).has_value();

  // Figures.
  const Sample& minute2 = at(samples, 119);
  const Sample& end = samples.back();
  std::printf(
      "\n== soak: %.0f s, %zu samples, load (1 min) at the start %.2f, median %.2f, highest %.2f\n", end.t,
      samples.size(), samples.front().load,
      [&] {
        std::vector<double> loads;
        for (const auto& s : samples) loads.push_back(s.load);
        std::sort(loads.begin(), loads.end());
        return loads[loads.size() / 2];
      }(),
      std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.load < b.load; })->load);
  std::printf("sale presses %ld, page openings of the till %zu, till server faults %zu\n", presses.load(),
              openings.size(), server_faults.size());
  for (const double fault : server_faults) {
    const auto back = std::find_if(openings.begin(), openings.end(), [&](double t) { return t > fault; });
    if (back == openings.end())
      std::printf("  fault at %.0f s: the till page never came back\n", fault);
    else
      std::printf("  fault at %.0f s: the till page back after %.1f s\n", fault, *back - fault);
  }

  std::printf("\nmemory (MiB)                     minute 2        end      target\n");
  const double shell_growth = end.shell_rss - minute2.shell_rss;
  std::printf("  shell RSS / PSS              %6.1f/%6.1f  %6.1f/%6.1f  grows <= 5 MiB: %+.1f MiB %s\n",
              minute2.shell_rss, minute2.shell_pss, end.shell_rss, end.shell_pss, shell_growth,
              verdict(shell_growth <= 5.0));
  if (newer_at > 0) {
    std::printf(
        "  shell RSS just before the newer release was published %.1f, 60 s after it %.1f; "
        "from then to the end %+.1f MiB\n",
        at(samples, newer_at).shell_rss, at(samples, newer_at + 60).shell_rss,
        end.shell_rss - at(samples, newer_at + 60).shell_rss);
  }
  // RSS counts the pages of shared libraries the first time a code path runs (mapped files,
  // shared and given back by the kernel when memory is short); the shell's own memory is the rest.
  const double anonymous_growth = end.shell_anonymous - minute2.shell_anonymous;
  std::printf("  shell's own memory (RssAnon)   %6.1f         %6.1f     grows <= 5 MiB: %+.1f MiB %s\n",
              minute2.shell_anonymous, end.shell_anonymous, anonymous_growth, verdict(anonymous_growth <= 5.0));
  // What each event did to the shell's memory: from just before its time in the plan to 25 s
  // after (the next event of the plan comes 30 s later at the soonest).
  std::printf("  shell RSS around each event (MiB, before -> 25 s after; anonymous in brackets):\n");
  for (const auto& event : plan) {
    if (event.t + 25 > samples.back().t) continue;
    const Sample &before = at(samples, event.t - 1), &after = at(samples, event.t + 25);
    std::printf("    %6.0f s  %-32s %6.1f -> %6.1f  %+5.1f  (%+5.1f)\n", event.t, event.what.c_str(), before.shell_rss,
                after.shell_rss, after.shell_rss - before.shell_rss, after.shell_anonymous - before.shell_anonymous);
  }
  if (at_minute2) print_growth(*at_minute2, at_end);
  double worst_web = 0;
  for (const auto& s : samples)
    if (s.t >= 120 && s.web_processes > 0) worst_web = std::max(worst_web, s.web_rss);
  const double web_ratio = end.web_rss / minute2.web_rss;
  std::printf(
      "  web process(es) RSS / PSS    %6.1f/%6.1f  %6.1f/%6.1f  <= 1.10x after a reload: end %.3fx, "
      "highest %.3fx %s\n",
      minute2.web_rss, minute2.web_pss, end.web_rss, end.web_pss, web_ratio, worst_web / minute2.web_rss,
      verdict(web_ratio <= 1.10));
  std::printf("  network process RSS          %6.1f         %6.1f\n", minute2.network_rss, end.network_rss);

  // Descriptors and threads settled after each return of the till page from a fault (the least
  // of the seconds 10 to 30 after it: an update check or a health probe holds a few for a
  // moment), against their level before that fault (the least of the 25 s before it). Minute 2
  // is printed beside them; what changed between the faults (the update loop's thread ends once
  // it has downloaded a release) is not a recovery's.
  const auto settled = [&](double from, double to) {
    std::pair<long, long> least{1L << 30, 1L << 30};
    for (const auto& s : samples) {
      if (s.t < from || s.t > to) continue;
      least = {std::min(least.first, s.fds), std::min(least.second, s.threads)};
    }
    return least;
  };
  const auto [base_fds, base_threads] = settled(90, 119);
  std::printf("\ndescriptors / threads of the shell, settled: minute 2 %ld / %ld; before each fault -> after the till "
              "page's return:",
              base_fds, base_threads);
  long worst_fds = 0, worst_threads = 0;
  for (const double opening : openings) {
    if (opening < 120 || opening + 30 > end.t) continue;
    const Event* fault = nullptr;
    for (const auto& e : events)
      if (e.t < opening && (e.what.starts_with("kill") || e.what.starts_with("SIGSTOP"))) fault = &e;
    if (fault == nullptr) continue;
    const auto [fds_before, threads_before] = settled(fault->t - 25, fault->t - 1);
    const auto [fds, threads] = settled(opening + 10, opening + 30);
    std::printf(" %ld/%ld->%ld/%ld", fds_before, threads_before, fds, threads);
    worst_fds = std::max(worst_fds, fds - fds_before);
    worst_threads = std::max(worst_threads, threads - threads_before);
  }
  std::printf("; end %ld / %ld\n", end.fds, end.threads);
  std::printf("  return to their level after each recovery: descriptors %+ld at most %s, threads %+ld at most %s\n",
              worst_fds, verdict(worst_fds <= 0), worst_threads, verdict(worst_threads <= 0));
  std::printf("zombies under the shell: the longest lived %.1f s (target < 1 s) %s; %zu at the end\n",
              soak.longest_zombie(), verdict(soak.longest_zombie() < 1.0), soak.zombies_left());

  // Logs per simulated hour, over the whole run and over the stretches without a fault in the
  // 30 s before them.
  const double hours = (end.t - samples.front().t) / simulated_hour_seconds;
  const auto per_hour = [&](long long Sample::*field) { return (end.*field - samples.front().*field) / hours; };
  double quiet_seconds = 0;
  long long quiet_shell = 0, quiet_daphne = 0, quiet_pos = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double from = samples[i - 1].t, to = samples[i].t;
    const bool quiet =
        std::none_of(events.begin(), events.end(), [&](const Event& e) { return e.t > from - 30 && e.t <= to; });
    if (!quiet) continue;
    quiet_seconds += to - from;
    quiet_shell += samples[i].shell_log - samples[i - 1].shell_log;
    quiet_daphne += samples[i].daphne_log - samples[i - 1].daphne_log;
    quiet_pos += samples[i].pos_log - samples[i - 1].pos_log;
  }
  const double quiet_hours = std::max(quiet_seconds, 1.0) / simulated_hour_seconds;
  std::printf(
      "\nlogs (bytes per simulated hour of 10 s)   whole run   without faults   "
      "target < 1 MiB/h without faults\n");
  std::printf("  shell.log                             %9.0f   %9.0f        %s\n", per_hour(&Sample::shell_log),
              quiet_shell / quiet_hours, verdict(quiet_shell / quiet_hours < 1 << 20));
  std::printf("  daphne.log                            %9.0f   %9.0f        %s\n", per_hour(&Sample::daphne_log),
              quiet_daphne / quiet_hours, verdict(quiet_daphne / quiet_hours < 1 << 20));
  std::printf("  pos.log (the till server's own) %9.0f   %9.0f\n", per_hour(&Sample::pos_log), quiet_pos / quiet_hours);
  std::printf(
      "  (%.0f s of the run without a fault in the 30 s before; written during the run: shell.log %lld bytes, "
      "daphne.log %lld bytes)\n",
      quiet_seconds, end.shell_log, end.daphne_log);
  std::printf("backups folder: %lld bytes at the start, %lld at the end\n", samples.front().backups, end.backups);

  const auto confirmed = confirmed_sales(data / "logs" / "pos.log");
  const auto stored = sales_in_database(data / "pos.sqlite3");
  std::size_t missing = 0;
  for (const long sale : confirmed) missing += stored.contains(sale) ? 0 : 1;
  std::printf(
      "\nsales confirmed by the page %zu, in the database %zu (3 of them the demo's own); confirmed but not in "
      "the database: %zu %s\n",
      confirmed.size(), stored.size(), missing, verdict(missing == 0 && !confirmed.empty()));

  const std::size_t checks = count_of(read_file(temp / "served" / "requests.log"), "/pos/latest.json");
  const bool downloaded = shell_log.find("update: " + newer + " downloaded and verified") != std::string::npos;
  const bool installed = shell_log.find("update: installing ") != std::string::npos;
  // The first check runs as the till comes up, before the bench's clock starts.
  std::printf(
      "update checks received by the release host: %zu before the newer release was published at %.0f s "
      "(one per %.1f s), %zu after it\n",
      checks_before_newer, newer_at, newer_at / std::max<double>(static_cast<double>(checks_before_newer) - 1, 1),
      checks - checks_before_newer);
  std::printf("the newer release %s: %s %.0f s after it was published, %s\n", newer.c_str(),
              downloaded ? "downloaded and verified" : "NOT downloaded", soak.downloaded_at() - newer_at,
              installed ? "INSTALLED" : "not installed");
  std::printf("after the shell ended: %s\n", till_server_left ? "a till server LIVES ON" : "no till server left");

  // The series for the plot.
  {
    std::ofstream csv("soak.csv");
    csv << "t,shell_rss,shell_pss,web_rss,web_pss,network_rss,fds,threads,zombies,shell_log,daphne_log,load\n";
    for (const auto& s : samples)
      csv << s.t << ',' << s.shell_rss << ',' << s.shell_pss << ',' << s.web_rss << ',' << s.web_pss << ','
          << s.network_rss << ',' << s.fds << ',' << s.threads << ',' << s.zombies << ',' << s.shell_log << ','
          << s.daphne_log << ',' << s.load << '\n';
    std::ofstream marks("soak-events.csv");
    marks << "t,event\n";
    for (const auto& e : events) marks << e.t << ',' << e.what << '\n';
  }
  const std::string plot =
      "/usr/bin/python3 " + quoted(fs::path(TAVORO_SOAK_SOURCE_DIR) / "plot.py") + " soak.csv soak-events.csv soak.png";
  if (std::system(plot.c_str()) == 0) std::printf("plot: %s\n", (fs::current_path() / "soak.png").c_str());
  fs::copy_file(data / "logs" / "shell.log", "soak-shell.log", fs::copy_options::overwrite_existing);
  fs::copy_file(data / "logs" / "pos.log", "soak-pos.log", fs::copy_options::overwrite_existing);
  return 0;
}

// What the benchmarks and end-to-end tests read about running processes from /proc (Linux):
// the process tree under a program, memory, descriptors, threads, state and environment, and
// the till server started for a data folder. Any thread; each call reads /proc afresh.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_folder.h"

namespace tavoro::testing {

inline std::string proc_path(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The state letter of /proc/PID/stat (R, S, Z, T, ...) and the parent; nothing once gone.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
};
inline std::optional<ProcessStat> stat_of(pid_t pid) {
  const std::string stat = read_file(proc_path(pid, "stat"));
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  ProcessStat result;
  rest >> result.state >> result.parent;
  return result;
}

// The command line with its arguments separated by NUL.
inline std::string command_line(pid_t pid) { return read_file(proc_path(pid, "cmdline")); }

// The process and every process below it.
inline std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const pid_t pid : all_pids()) {
    if (const auto stat = stat_of(pid)) children[stat->parent].push_back(pid);
  }
  std::vector<pid_t> tree{root}, todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (const pid_t child : children[pid]) {
      tree.push_back(child);
      todo.push_back(child);
    }
  }
  return tree;
}

// A number field of /proc/PID/status ("VmRSS", "Threads") or of smaps_rollup ("Pss"); 0 when gone.
inline long status_field(pid_t pid, const char* file, const std::string& field) {
  std::istringstream lines(read_file(proc_path(pid, file)));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}
inline long rss_kib(pid_t pid) { return status_field(pid, "status", "VmRSS"); }
// The proportional share: a page shared by n processes counts 1/n in each.
inline long pss_kib(pid_t pid) { return status_field(pid, "smaps_rollup", "Pss"); }
// Resident memory of the process's own (anonymous) pages, without the mapped files it shares.
inline long anonymous_rss_kib(pid_t pid) { return status_field(pid, "status", "RssAnon"); }
inline long thread_count(pid_t pid) { return status_field(pid, "status", "Threads"); }

inline long descriptor_count(pid_t pid) {
  long count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_path(pid, "fd"), ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

inline std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> result;
  std::istringstream all(read_file(proc_path(pid, "environ")));
  for (std::string entry; std::getline(all, entry, '\0');) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) result[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return result;
}

// The till server (daphne, not a zombie) started for this data folder, if one runs.
inline std::optional<pid_t> till_server_of(const std::filesystem::path& data_folder) {
  for (const pid_t pid : all_pids()) {
    if (command_line(pid).find("daphne") == std::string::npos) continue;
    const auto stat = stat_of(pid);
    if (!stat || stat->state == 'Z') continue;
    const auto env = environment_of(pid);
    const auto it = env.find("CLOUD_DATA_DIR");
    if (it != env.end() && it->second == data_folder.string()) return pid;
  }
  return std::nullopt;
}

}  // namespace tavoro::testing

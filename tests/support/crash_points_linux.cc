// Crash points by fork: the child announces its file operations to a listener that ends it
// before the chosen one and records the others (with the content of every file at each of its
// flushes and the entries of every folder at each of its flushes), from which the parent
// rebuilds what a power cut would have left.
#include "tests/support/crash_points.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "platform/file_operations_listener.h"
#include "tests/support/crash_points_sqlite.h"
#include "tests/support/temp_folder.h"

namespace tavoro::testing {
namespace {

namespace fs = std::filesystem;
using platform::FileOperation;

constexpr int ended_at_crash_point = 86;
constexpr int ran_to_the_end = 0;

const char* operation_name(FileOperation operation) {
  switch (operation) {
    case FileOperation::open_for_writing:
      return "open";
    case FileOperation::write:
      return "write";
    case FileOperation::sync:
      return "sync";
    case FileOperation::rename:
      return "rename";
    case FileOperation::remove:
      return "remove";
    case FileOperation::folder_sync:
      return "folder_sync";
  }
  return "?";
}

// The child's side: what it must do at each announced operation.
struct Child {
  std::size_t crash_at = 0;
  std::size_t count = 0;
  int record = -1;
  fs::path record_folder;
};
Child child;

void record_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(child.record, rest.data(), rest.size());
    if (written <= 0) ::_exit(3);
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A link to every file the record names keeps its number from being given to another file.
void pin(const fs::path& file, ino_t number) {
  (void)::link(file.c_str(), (child.record_folder / ("pin-" + std::to_string(number))).c_str());
}

void record_flushed_content(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const auto capture = child.record_folder / ("content-" + std::to_string(child.count));
  std::error_code code;
  fs::copy_file(file, capture, fs::copy_options::overwrite_existing, code);
  if (code) return;
  pin(file, info.st_ino);
  record_line("content\t" + std::to_string(info.st_ino) + "\t" + capture.string() + "\n");
}

void record_flushed_folder(const fs::path& folder) {
  std::string lines = "folder\t" + folder.string() + "\n";
  if (DIR* entries = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(entries)) {
      struct stat info {};
      const fs::path file = folder / entry->d_name;
      if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      pin(file, info.st_ino);
      lines += "entry\t" + std::to_string(info.st_ino) + "\t" + entry->d_name + "\n";
    }
    ::closedir(entries);
  }
  record_line(lines + "end\n");
}

void hear(FileOperation operation, const fs::path& path, const fs::path& second) {
  ++child.count;
  const std::string what =
      std::string(operation_name(operation)) + " " + path.string() + (second.empty() ? "" : " -> " + second.string());
  if (child.count == child.crash_at) {
    record_line("cut\t" + what + "\n");
    ::_exit(ended_at_crash_point);
  }
  record_line("operation\t" + what + "\n");
  if (operation == FileOperation::sync) record_flushed_content(path);
  if (operation == FileOperation::folder_sync) record_flushed_folder(path);
}

// Runs the protocol in a child ended before operation `crash_at`; its exit status.
int run_child(const Protocol& protocol, const fs::path& root, const fs::path& record_folder, std::size_t crash_at) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    child.crash_at = crash_at;
    child.record_folder = record_folder;
    child.record = ::open((record_folder / "operations").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (child.record < 0) ::_exit(3);
    announce_sqlite_file_operations();
    platform::listen_to_file_operations(hear);
    protocol.run(root);
    ::_exit(ran_to_the_end);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The regular files of a folder by name, with their numbers.
using Entries = std::map<std::string, ino_t>;

Entries entries_of(const fs::path& folder) {
  Entries entries;
  std::error_code code;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      entries[it->path().filename().string()] = info.st_ino;
    }
  }
  return entries;
}

// Every folder under the root (the root included), by its path.
std::set<fs::path> folders_under(const fs::path& root) {
  std::set<fs::path> folders{root};
  std::error_code code;
  for (fs::recursive_directory_iterator it(root, code), end; !code && it != end; it.increment(code)) {
    if (it->is_directory(code) && !it->is_symlink(code)) folders.insert(it->path());
  }
  return folders;
}

// The data folder before the run: its folders, their files, and each file's content by number.
struct Before {
  std::map<fs::path, Entries> folders;
  std::map<ino_t, std::string> content;
};

Before take_before(const fs::path& root, const fs::path& pins) {
  Before before;
  for (const auto& folder : folders_under(root)) {
    auto& entries = before.folders[folder] = entries_of(folder);
    for (const auto& [name, number] : entries) {
      before.content[number] = read_file(folder / name);
      (void)::link((folder / name).c_str(), (pins / ("pin-" + std::to_string(number))).c_str());
    }
  }
  return before;
}

// What the record says: the content of each file at its last flush, the entries of each folder
// at its last flush, and the operation the child was ended before.
struct Record {
  std::map<ino_t, fs::path> flushed_content;
  std::map<fs::path, Entries> flushed_folders;
  std::size_t operations = 0;
  std::string cut;
};

Record read_record(const fs::path& record_folder) {
  Record record;
  std::ifstream in(record_folder / "operations");
  std::string line;
  std::map<fs::path, Entries>::iterator folder = record.flushed_folders.end();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    std::getline(fields, kind, '\t');
    if (kind == "operation") {
      ++record.operations;
    } else if (kind == "cut") {
      std::getline(fields, record.cut);
    } else if (kind == "content") {
      std::string number, capture;
      std::getline(fields, number, '\t');
      std::getline(fields, capture);
      record.flushed_content[std::stoul(number)] = capture;
    } else if (kind == "folder") {
      std::string path;
      std::getline(fields, path);
      folder = record.flushed_folders.insert_or_assign(fs::path(path), Entries{}).first;
    } else if (kind == "entry" && folder != record.flushed_folders.end()) {
      std::string number, name;
      std::getline(fields, number, '\t');
      std::getline(fields, name);
      folder->second[name] = std::stoul(number);
    }
  }
  return record;
}

enum class Names { as_last_flushed, as_at_the_cut };

// Lays out in `into` what a power cut would have left of `root`: each folder's files as the
// names say, each file with its content at its last flush (before the run, for a file never
// flushed in it; empty for a new one).
void rebuild_after_power_cut(const fs::path& root, const Before& before, const Record& record,
                             const std::map<fs::path, Entries>& at_the_cut, Names names, const fs::path& into) {
  std::set<fs::path> folders;
  for (const auto& [folder, entries] : before.folders) folders.insert(folder);
  for (const auto& [folder, entries] : at_the_cut) folders.insert(folder);
  for (const auto& folder : folders) {
    const auto relative = folder.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") continue;
    fs::create_directories(into / relative);
    const Entries* entries = nullptr;
    if (names == Names::as_at_the_cut) {
      if (const auto found = at_the_cut.find(folder); found != at_the_cut.end()) entries = &found->second;
    } else if (const auto flushed = record.flushed_folders.find(folder); flushed != record.flushed_folders.end()) {
      entries = &flushed->second;
    } else if (const auto found = before.folders.find(folder); found != before.folders.end()) {
      entries = &found->second;
    }
    if (entries == nullptr) continue;
    for (const auto& [name, number] : *entries) {
      std::string content;
      if (const auto flushed = record.flushed_content.find(number); flushed != record.flushed_content.end()) {
        content = read_file(flushed->second);
      } else if (const auto old = before.content.find(number); old != before.content.end()) {
        content = old->second;
      }
      write_file(into / relative / name, content);
      fs::permissions(into / relative / name, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

std::vector<std::size_t> points_to_try(std::size_t last, std::size_t sample) {
  std::vector<std::size_t> points;
  if (sample == 0 || last <= sample) {
    for (std::size_t n = 1; n <= last; ++n) points.push_back(n);
    return points;
  }
  for (std::size_t k = 0; k < sample; ++k) {
    const std::size_t n = 1 + (k * (last - 1) + (sample - 1) / 2) / (sample - 1);
    if (points.empty() || points.back() != n) points.push_back(n);
  }
  return points;
}

}  // namespace

CampaignFigures run_campaign(const Protocol& protocol, std::size_t sample) {
  CampaignFigures figures;
  {
    TempFolder whole;
    fs::create_directories(whole / "data");
    fs::create_directories(whole / "record");
    protocol.prepare(whole / "data");
    const int status = run_child(protocol, whole / "data", whole / "record", std::numeric_limits<std::size_t>::max());
    if (status != ran_to_the_end) {
      figures.inconsistent.push_back(protocol.name + ": the whole run ended with status " + std::to_string(status));
      return figures;
    }
    figures.operations = read_record(whole / "record").operations;
  }
  // Ended before each operation, and once after the last.
  for (const std::size_t n : points_to_try(figures.operations + 1, sample)) {
    TempFolder ground;
    const auto root = ground / "data";
    fs::create_directories(root);
    fs::create_directories(ground / "record");
    protocol.prepare(root);
    const Before before = take_before(root, ground / "record");
    const int status = run_child(protocol, root, ground / "record", n);
    const Record record = read_record(ground / "record");
    const std::string where = record.cut.empty() ? "after the last operation" : "before " + record.cut;
    if (status != ended_at_crash_point && status != ran_to_the_end) {
      figures.inconsistent.push_back(protocol.name + ": the run ended with status " + std::to_string(status));
      continue;
    }
    std::map<fs::path, Entries> at_the_cut;
    for (const auto& folder : folders_under(root)) at_the_cut[folder] = entries_of(folder);
    const std::pair<Names, const char*> power_cuts[] = {
        {Names::as_last_flushed, "power cut with unflushed names undone"},
        {Names::as_at_the_cut, "power cut with names kept"},
    };
    for (const auto& [names, label] : power_cuts) {
      const auto rebuilt = ground / (names == Names::as_last_flushed ? "flushed-names" : "kept-names");
      fs::create_directories(rebuilt);
      rebuild_after_power_cut(root, before, record, at_the_cut, names, rebuilt);
      if (const auto wrong = protocol.check(rebuilt); !wrong.empty()) {
        figures.inconsistent.push_back(protocol.name + ": " + label + " " + where + ": " + wrong);
      }
    }
    ++figures.power_cut_prefixes;
    if (const auto wrong = protocol.check(root); !wrong.empty()) {
      figures.inconsistent.push_back(protocol.name + ": crash " + where + ": " + wrong);
    }
    ++figures.crash_points;
  }
  return figures;
}

}  // namespace tavoro::testing

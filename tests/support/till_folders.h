// Test support for the till server supervision: a data folder and a resource folder in a
// fresh temporary folder, with a stand-in python3 (a shell script) or the real one.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "data_folder/data_folder.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_environment.h"
#include "till_server/environment.h"

namespace tavoro::till_server::testing {

using tavoro::testing::read_file;
using tavoro::testing::TempFolder;
using tavoro::testing::write_file;

class TillFolders {
 public:
  TillFolders() : m_layout(data_folder::data_folder_layout(m_temp / "data")) {
    for (const auto& folder : {m_layout.root, m_layout.backups, m_layout.logs, m_layout.media}) {
      std::filesystem::create_directories(folder);
    }
    std::filesystem::create_directories(resources() / "app");
  }

  std::filesystem::path resources() const { return m_temp / "resources"; }
  const data_folder::DataFolderLayout& layout() const { return m_layout; }
  std::filesystem::path temp(std::string_view name) const { return m_temp / name; }

  // python/bin/python3 as a shell script; it runs in app with the child's environment.
  void fake_python(std::string_view script_body) const {
    const auto program = resources() / "python" / "bin" / "python3";
    std::filesystem::create_directories(program.parent_path());
    write_file(program, "#!/bin/sh\n" + std::string(script_body));
    ::chmod(program.c_str(), 0755);
  }

  std::shared_ptr<Environment> environment(std::uint16_t till_port = 8000, std::uint16_t control_port = 0,
                                           std::filesystem::path resource_folder = {}) const {
    return tavoro::testing::test_environment({.resources = resource_folder.empty() ? resources() : resource_folder,
                                              .layout = m_layout,
                                              .till_port = till_port,
                                              .control_port = control_port});
  }

 private:
  TempFolder m_temp;
  data_folder::DataFolderLayout m_layout;
};

// Whether a process exists and has not ended (a zombie has ended).
inline bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && text[close + 2] != 'Z';
}

inline bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Root may rename anything, so a refusal of the file system is staged in a forked child that
// cannot change the logs folder: as the unprivileged user 65534 when root, else with the
// folder made read-only. The child runs `work` and answers its text ("no setup" when the
// child could not drop its rights); the folder is writable again afterwards.
inline std::string with_logs_folder_read_only(const TillFolders& folders, const std::function<std::string()>& work) {
  // The unprivileged user may look into the folders, but not change the logs folder.
  ::chmod(folders.layout().root.parent_path().c_str(), 0755);
  ::chmod(folders.layout().root.c_str(), 0755);
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const bool ready = ::geteuid() == 0 ? ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0
                                        : ::chmod(folders.layout().logs.c_str(), 0555) == 0;
    const std::string text = ready ? work() : "no setup";
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  ::chmod(folders.layout().logs.c_str(), 0755);
  return text;
}

}  // namespace tavoro::till_server::testing

/*
 * Exercises the shell log through its public calls and reads back the files it writes. The log and
 * its early-line buffer are process-wide, so each test opens the log and closes it before checking
 * the file. The first test depends on running before any open. The tests cover the line format,
 * appending across opens, folders and files that block the log, whole lines from many threads,
 * Capture, and rotation at a given size.
 */
#include "common/log.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_rotation.h"
#include "tests/support/temp_folder.h"

namespace tavoro::log {
namespace {

using tavoro::testing::read_file;
using tavoro::testing::TempFolder;

// Runs first (tests run in the order written): nothing has opened the log yet in this process.
TEST(ShellLog, lines_logged_before_the_file_opens_are_written_when_it_opens) {
  TempFolder folder;
  // Logged before any open, so it is held in the early buffer and written with its own time once
  // the file opens.
  warn(target::shell, "the tray icon could not be created: {}", "no session bus");
  open_shell_log(folder.path());
  info(target::shell, "Tavoro POS 0.5.9 starting");
  close_shell_log();
  // Exactly two lines, WARN first: the buffered line comes before lines logged after the open.
  const std::regex expected(
      "\\d\\d:\\d\\d:\\d\\d \\[WARN\\] the tray icon could not be created: no session bus\n"
      "\\d\\d:\\d\\d:\\d\\d \\[INFO\\] Tavoro POS 0\\.5\\.9 starting\n");
  const std::string text = read_file(folder.path() / "shell.log");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(ShellLog, lines_are_utc_time_level_and_message_without_the_target) {
  TempFolder folder;
  // The logs subfolder does not exist yet; open_shell_log must create it.
  open_shell_log(folder.path() / "logs");
  info(target::shell, "Tavoro POS {} starting", "1.4.2");
  warn(target::backend, "start over: could not remove the marker: {}", "Permission denied");
  error(target::update, "start failed: {} | {}", "why", "detail");
  // Debug lines are dropped before reaching the file, so if this one appeared, the whole-text
  // match would fail.
  debug(target::shell, "not written");
  close_shell_log();

  const std::string text = read_file(folder.path() / "logs" / "shell.log");
  const std::regex expected(
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\[INFO\\] Tavoro POS 1\\.4\\.2 starting\n"
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\[WARN\\] start over: could not remove the marker: Permission denied\n"
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\[ERROR\\] start failed: why \\| detail\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(ShellLog, the_file_is_appended_to_not_replaced) {
  TempFolder folder;
  open_shell_log(folder.path());
  info(target::shell, "first run");
  close_shell_log();
  // The second open appends rather than truncating, so the first run's line must survive.
  open_shell_log(folder.path());
  info(target::shell, "second run");
  close_shell_log();
  const std::string text = read_file(folder.path() / "shell.log");
  EXPECT_NE(text.find("first run\n"), std::string::npos);
  EXPECT_NE(text.find("second run\n"), std::string::npos);
}

TEST(ShellLog, a_folder_where_the_log_file_should_be_means_no_log) {
  TempFolder folder;
  // A folder at the file's path makes the sink fail to open. open_shell_log catches that and runs
  // without a log, leaving the folder untouched.
  std::filesystem::create_directories(folder.path() / "shell.log");
  open_shell_log(folder.path());
  info(target::shell, "goes nowhere");
  close_shell_log();
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "shell.log"));
}

TEST(ShellLog, a_file_where_the_logs_folder_should_be_means_no_log) {
  TempFolder folder;
  // A plain file at the logs path makes both creating the folder and opening shell.log inside it
  // fail.
  std::ofstream(folder.path() / "logs") << "not a folder";
  open_shell_log(folder.path() / "logs");
  info(target::shell, "goes nowhere");
  close_shell_log();
  EXPECT_EQ(read_file(folder.path() / "logs"), "not a folder");
}

// 8 threads of 200 lines each make 1600 lines. A count of exactly 1600 lines, each matching the
// whole pattern, shows none were lost or interleaved.
TEST(ShellLog, lines_from_many_threads_are_written_whole) {
  TempFolder folder;
  open_shell_log(folder.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info(target::shell, "thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  close_shell_log();
  std::istringstream lines(read_file(folder.path() / "shell.log"));
  const std::regex whole("\\d\\d:\\d\\d:\\d\\d \\[INFO\\] thread \\d line \\d+ x{100}");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(count, 1600);
}

// No log is open here; the capture still sees the line, stored without its time.
TEST(ShellLog, a_capture_sees_lines_of_information_level_and_above) {
  Capture capture;
  info(target::shell, "the till is up on port {}", 53112);
  debug(target::shell, "hidden");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[INFO] the till is up on port 53112"});
}

// However many lines come in (a peer flooding a listener that logs), the log stays within its
// file and five rotations, the newest lines in shell.log and the ones before in shell.log.1.
TEST(ShellLog, is_rotated_at_its_size_into_five_older_files_and_never_grows_past_them) {
  TempFolder folder;
  constexpr std::uintmax_t file_bytes = 4096;
  open_shell_log(folder.path(), file_bytes);
  for (int i = 0; i < 5000; ++i) warn(target::shell, "line {:05}", i);
  close_shell_log();

  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "shell.log" || std::regex_match(name, std::regex("shell\\.log\\.[1-5]"))) << name;
    EXPECT_LE(entry.file_size(), file_bytes) << name;
    total += entry.file_size();
  }
  // Six files (shell.log and five rotations), each within 4096 bytes.
  EXPECT_LE(total, 6 * file_bytes);
  const std::string newest = read_file(folder.path() / "shell.log");
  EXPECT_TRUE(newest.ends_with("[WARN] line 04999\n")) << newest;
  const std::string before = read_file(folder.path() / "shell.log.1");
  // The number on shell.log's first line must follow the last one in shell.log.1, so rotation
  // splits between whole lines and loses none.
  const auto first_newest = newest.substr(newest.find("line ") + 5, 5);
  const auto last_before = before.substr(before.rfind("line ") + 5, 5);
  EXPECT_EQ(std::stoi(last_before) + 1, std::stoi(first_newest));
}

TEST(ShellLog, an_existing_file_past_its_size_is_rotated_before_the_first_new_line) {
  TempFolder folder;
  // 5000 bytes already exceed 4096, so the first new line rotates the old text, unchanged, into
  // shell.log.1.
  const std::string old_text(5000, 'x');
  tavoro::testing::write_file(folder.path() / "shell.log", old_text);
  open_shell_log(folder.path(), 4096);
  info(target::shell, "Tavoro POS 1.4.2 starting");
  close_shell_log();
  EXPECT_EQ(read_file(folder.path() / "shell.log.1"), old_text);
  EXPECT_TRUE(read_file(folder.path() / "shell.log").ends_with("[INFO] Tavoro POS 1.4.2 starting\n"));
}

}  // namespace
}  // namespace tavoro::log

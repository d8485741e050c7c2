/*
 * Linux-only shell log tests. One test sets a time zone 14 hours ahead and brackets the line's
 * time between two UTC readings, to show the time written is UTC. It also checks that the file is
 * left owner read and write only. The other points the log at a folder where nothing can be
 * created, and expects no file and no failure. TZ is changed for the whole process, so the test
 * puts it back before asserting.
 */
#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::log {
namespace {

using tavoro::testing::read_file;
using tavoro::testing::TempFolder;

TEST(ShellLog, the_time_of_day_is_utc_in_any_local_time_zone_and_the_file_is_the_users_alone) {
  TempFolder folder;
  const char* old_zone = std::getenv("TZ");
  // Copied before setenv, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old_zone ? old_zone : "";
  ::setenv("TZ", "<+14>-14", 1);  // 14 hours ahead of UTC all year
  ::tzset();
  // Formats the current UTC time as the log does, so the logged time can be bracketed by two
  // readings.
  const auto utc_now = [] {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return std::string(text);
  };
  const std::string before = utc_now();
  open_shell_log(folder.path());
  info(target::shell, "now");
  close_shell_log();
  const std::string after = utc_now();
  if (old_zone)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  const std::string text = read_file(folder.path() / "shell.log");
  ASSERT_GE(text.size(), 8u);
  const std::string logged = text.substr(0, 8);
  // If midnight passes between the readings, before is later than after, and the bracket check
  // would fail, so it is skipped.
  if (before <= after) {  // not across midnight
    EXPECT_TRUE(before <= logged && logged <= after) << logged << " not within " << before << " and " << after;
  }
  EXPECT_EQ(std::filesystem::status(folder.path() / "shell.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ShellLog, an_unopenable_file_means_no_log_and_no_failure) {
  // A read-only logs folder; root writes anywhere, so then a folder under /proc, which no one
  // can create files in, stands in for it.
  TempFolder folder;
  std::filesystem::path logs = folder.path() / "logs";
  std::filesystem::create_directories(logs);
  // Mode 0500 lets the owner list the folder but not create files in it, so opening shell.log
  // fails for anyone but root.
  chmod(logs.c_str(), 0500);
  if (geteuid() == 0) logs = "/proc/self/tavoro-logs";
  open_shell_log(logs);
  info(target::shell, "goes nowhere");
  close_shell_log();
  EXPECT_FALSE(std::filesystem::exists(logs / "shell.log"));
}

}  // namespace
}  // namespace tavoro::log

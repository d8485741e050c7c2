#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/temp_folder.h"

namespace tavoro::log {
namespace {

using tavoro::testing::TempFolder;

TEST(ShellLog, an_unopenable_file_means_no_log_and_no_failure) {
  // A read-only logs folder; root writes anywhere, so then a folder under /proc, which no one
  // can create files in, stands in for it.
  TempFolder folder;
  std::filesystem::path logs = folder.path() / "logs";
  std::filesystem::create_directories(logs);
  chmod(logs.c_str(), 0500);
  if (geteuid() == 0) logs = "/proc/self/tavoro-logs";
  open_shell_log(logs);
  info(target::shell, "goes nowhere");
  close_shell_log();
  EXPECT_FALSE(std::filesystem::exists(logs / "shell.log"));
}

}  // namespace
}  // namespace tavoro::log

// Starting the installer on Windows: ShellExecuteExW with the parameter text the installer
// reads as its four switches, and the failures that leave the update pending.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "tests/support/build_machine_path.h"
#include "tests/support/temp_folder.h"
#include "update/install.h"

namespace tavoro::update {
namespace {

namespace fs = std::filesystem;

// Waits (bounded) for the detached installer to finish writing its record.
std::string wait_for_record(const fs::path& folder) {
  // 1000 rounds of 10 ms bound the wait at about ten seconds. After that the record is read
  // whatever its state, and the comparison shows the failure.
  for (int i = 0; i < 1000 && !fs::exists(folder / "done"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return tavoro::testing::read_file(folder / "record");
}

TEST(InstallerProcess, an_executable_installer_runs_detached_with_the_four_switches) {
  tavoro::testing::TempFolder folder;
  const fs::path installer = folder / "Tavoro-POS-1.4.0-x64-setup.exe";
  // The stub is copied under the installer's file name. The expected record shows that it writes
  // each argument it receives on its own line.
  fs::copy_file(tavoro::testing::build_machine_path(TAVORO_INSTALLER_STUB), installer);
  PendingUpdateSlot slot;
  slot.store(DownloadedUpdate{"1.4.0", installer, true});
  int exits = 0;
  log::Capture capture;
  EXPECT_TRUE(install_update(&slot, InstallHooks{.stop_server_and_exit = [&] { ++exits; }}));
  EXPECT_EQ(exits, 1);
  // The parameter text reaches the program as four separate arguments, in installer_arguments'
  // order.
  EXPECT_EQ(wait_for_record(folder.path()), "/P\n/UPDATE\n/R\n/ARGS\n");
  EXPECT_TRUE(capture.contains("[INFO] update: installing 1.4.0 from " + text::path_for_log(installer.string())))
      << ::testing::PrintToString(capture.lines());
  EXPECT_FALSE(slot.installer_failed());
}

TEST(InstallerProcess, an_installer_that_cannot_start_sets_the_flag_and_stays_pending) {
  tavoro::testing::TempFolder folder;
  // These cases carry no expected error text, since the system's message is not fixed. Only a
  // non-empty message after the prefix is required.
  const std::pair<const char*, std::function<fs::path()>> cases[] = {
      {"deleted", [&] { return folder / "gone.exe"; }},
      {"not a program",
       [&] {
         // A file that begins like a Windows program but holds nothing runnable after that.
         tavoro::testing::write_file(folder / "garbage.exe", "MZ garbage");
         return folder / "garbage.exe";
       }},
  };
  for (const auto& [name, make] : cases) {
    PendingUpdateSlot slot;
    slot.store(DownloadedUpdate{"1.4.0", make(), true});
    int exits = 0;
    log::Capture capture;
    // The flag set by the first failure does not stop the second attempt from trying the start
    // again, and neither attempt reaches the exit hook.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(install_update(&slot, InstallHooks{.stop_server_and_exit = [&] { ++exits; }})) << name;
    }
    EXPECT_EQ(exits, 0) << name;
    EXPECT_TRUE(slot.installer_failed()) << name;
    EXPECT_EQ(update_status(&slot)["auto"], false) << name;
    const std::string prefix = "[ERROR] update: the installer could not start: ";
    bool logged = false;
    // Any captured line with the prefix and some text after it passes.
    for (const auto& line : capture.lines())
      logged = logged || (line.starts_with(prefix) && line.size() > prefix.size());
    EXPECT_TRUE(logged) << name << ::testing::PrintToString(capture.lines());
  }
}

}  // namespace
}  // namespace tavoro::update

// Starting a real installer: a script that records its arguments, session and descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/log.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "update/install.h"

namespace tavoro::update {
namespace {

namespace fs = std::filesystem;

// The fixture's temporary folder holds each test's script, its record and the done marker.
// m_folder is initialised after m_temp because members initialise in declaration order.
class InstallerProcess : public ::testing::Test {
 protected:
  // Mode 0755 or 0644 lets a test choose whether the system may run the file as a program.
  fs::path write_installer(std::string_view name, std::string_view content, bool executable) {
    const fs::path path = m_folder / name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }

  // Waits (bounded) for the detached installer to finish writing its record.
  std::string wait_for(const fs::path& done) {
    // install_update returns once the installer has started, not when it ends. The script touches
    // done only after writing every record line, so done's presence means the record is complete.
    tavoro::testing::eventually([&] { return fs::exists(done); });
    return tavoro::testing::read_file(m_folder / "record");
  }

  tavoro::testing::TempFolder m_temp;
  const fs::path m_folder = m_temp.path();
};

// The script's record shows four things: the switches in order, a session other than the test's,
// no descriptor numbered 40 or above, and standard input on /dev/null.
TEST_F(InstallerProcess, an_executable_installer_runs_detached_with_the_four_switches) {
  // A descriptor the shell leaves inheritable must not reach the installer; numbered above the
  // ones the installer's shell uses itself (its script, its pipes).
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD picks the lowest free descriptor at or above 40 and clears close-on-exec on it, so it
  // stays inheritable unless the start closes it.
  const int leaked = ::fcntl(opened, F_DUPFD, 40);
  ::close(opened);
  ASSERT_GE(leaked, 40);
  const fs::path record = m_folder / "record";
  // The script writes one argument per line. It then writes field 6 of /proc/$$/stat (the session
  // id), its open descriptors as a space-separated list, and the target of descriptor 0. It
  // touches done last.
  const fs::path installer = write_installer("Tavoro-POS-1.4.0-x64-setup.exe",
                                             "#!/bin/sh\n"
                                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                 record.string() +
                                                 "'\n"
                                                 "echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\" >> '" +
                                                 record.string() +
                                                 "'\n"
                                                 "echo \"fds $(ls /proc/$$/fd | tr '\\n' ' ')\" >> '" +
                                                 record.string() +
                                                 "'\n"
                                                 "echo \"stdin $(readlink /proc/$$/fd/0)\" >> '" +
                                                 record.string() +
                                                 "'\n"
                                                 "touch '" +
                                                 (m_folder / "done").string() + "'\n",
                                             true);
  PendingUpdateSlot slot;
  slot.store(DownloadedUpdate{"1.4.0", installer, true});
  int exits = 0;
  log::Capture capture;
  // The hook counts calls instead of ending the test process. Exactly one call shows it ran once,
  // after the start.
  EXPECT_TRUE(install_update(&slot, InstallHooks{.stop_server_and_exit = [&] { ++exits; }}));
  EXPECT_EQ(exits, 1);
  const std::string text = wait_for(m_folder / "done");
  ::close(leaked);
  EXPECT_TRUE(text.starts_with("/P\n/UPDATE\n/R\n/ARGS\nsid ")) << text;
  // getsid(0) gives the test's own session. Finding it in the record would mean the installer did
  // not get a session of its own.
  EXPECT_EQ(text.find("sid " + std::to_string(::getsid(0)) + "\n"), std::string::npos) << text;
  // tr turns each newline into a space, and "fds " supplies the leading one, so every listed
  // number has a space on both sides. This pattern therefore matches the leaked number only as a
  // whole entry.
  EXPECT_EQ(text.find(" " + std::to_string(leaked) + " "), std::string::npos) << text;
  EXPECT_NE(text.find("stdin /dev/null"), std::string::npos) << text;
  EXPECT_TRUE(capture.contains("[INFO] update: installing 1.4.0 from " + installer.string()));
  // A successful start leaves the flag clear, so update_status would still report "auto" true.
  EXPECT_FALSE(slot.installer_failed());
}

// The file is written 0644. The record's first line is $0, the installer's own path, as /bin/sh
// sets it when running a script file, followed by the four switches.
TEST_F(InstallerProcess, an_installer_the_system_may_not_run_as_a_program_runs_through_its_interpreter) {
  // As on a data folder mounted without the right to run programs, or after a chmod that failed.
  const fs::path record = m_folder / "record";
  const fs::path installer = write_installer("Tavoro-POS-1.4.0-x64-setup.exe",
                                             "#!/bin/sh\n"
                                             "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                 record.string() +
                                                 "'\n"
                                                 "touch '" +
                                                 (m_folder / "done").string() + "'\n",
                                             false);
  PendingUpdateSlot slot;
  slot.store(DownloadedUpdate{"1.4.0", installer, true});
  int exits = 0;
  EXPECT_TRUE(install_update(&slot, InstallHooks{.stop_server_and_exit = [&] { ++exits; }}));
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(wait_for(m_folder / "done"), installer.string() + "\n/P\n/UPDATE\n/R\n/ARGS\n");
  EXPECT_FALSE(slot.installer_failed());
}

// Each case gets a fresh slot. Two attempts check that a failed start never reaches the exit hook
// and that the flag does not stop a second try. The expected texts show that anything not
// beginning with #!/bin/sh is refused, whether executable or not.
TEST_F(InstallerProcess, an_installer_that_cannot_start_sets_the_flag_and_stays_pending) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* error;
  };
  const Case cases[] = {
      {"deleted", [this] { return m_folder / "gone.exe"; }, "No such file or directory"},
      {"a program, not the installer script",
       [this] {
         // The literal is split so the hex escape ends after 7f. Otherwise the following 'E',
         // itself a hex digit, would be taken into the escape.
         return write_installer("garbage.exe",
                                "\x7f"
                                "ELF garbage",
                                true);
       },
       "it is not an installer (it does not begin with #!/bin/sh)"},
      {"a web page saved under the installer's name",
       [this] { return write_installer("page.exe", "<!doctype html><p>Not found</p>\n", false); },
       "it is not an installer (it does not begin with #!/bin/sh)"},
      {"another interpreter's script",
       [this] { return write_installer("python.exe", "#!/usr/bin/python3\nprint('hello')\n", true); },
       "it is not an installer (it does not begin with #!/bin/sh)"},
  };
  for (const auto& c : cases) {
    PendingUpdateSlot slot;
    const fs::path installer = c.make();
    slot.store(DownloadedUpdate{"1.4.0", installer, true});
    int exits = 0;
    log::Capture capture;
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(install_update(&slot, InstallHooks{.stop_server_and_exit = [&] { ++exits; }})) << c.name;
    }
    EXPECT_EQ(exits, 0) << c.name;
    EXPECT_TRUE(slot.installer_failed()) << c.name;
    EXPECT_EQ(update_status(&slot)["auto"], false) << c.name;
    EXPECT_TRUE(capture.contains(std::string("[ERROR] update: the installer could not start: ") + c.error))
        << c.name << ::testing::PrintToString(capture.lines());
  }
}

}  // namespace
}  // namespace tavoro::update

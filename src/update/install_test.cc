/*
 * Tests the paths that hold a downloaded update, announce it to the page and start its installer.
 * A PendingUpdateSlot keeps the stored DownloadedUpdate and an installer-failed flag.
 * update_status turns the slot into the page's JSON. announce_update stores the update and pushes
 * a postMessage script a set number of times. install_update and update_restart start the
 * installer through InstallHooks and call stop_server_and_exit only after a start succeeds.
 * make_pending_update_slot reads an "update-failed" file beside the resources folder: the version
 * named there is not started by install_update, but update_restart and a newer version still
 * install.
 */
#include "update/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/log.h"
#include "tests/support/temp_folder.h"

namespace tavoro::update {
namespace {

// Shared fixture value: version 1.4.0, not dismissible. Tests store it, expect it back from
// copy(), and match its installer path against the starts.
const DownloadedUpdate pending{"1.4.0", "/data/updates/Tavoro-POS-1.4.0-x64-setup.exe", false};

TEST(UpdateStatus, is_null_until_an_update_is_pending) {
  PendingUpdateSlot slot;
  // A null slot pointer and an empty slot both give JSON null, so the page sees no update either
  // way.
  EXPECT_TRUE(update_status(nullptr).is_null());
  EXPECT_TRUE(update_status(&slot).is_null());
  slot.store(pending);
  // While no start has failed, "auto" is true. "dismissible" mirrors the stored update, and the
  // keys come out in this order.
  EXPECT_EQ(update_status(&slot).dump(), R"({"version":"1.4.0","dismissible":false,"auto":true})");
  slot.mark_installer_failed();
  // After a failed start, "auto" turns false, so the page no longer expects the update to install
  // on its own.
  EXPECT_EQ(update_status(&slot)["auto"], false);
}

// Every second push reports failure (pushes 2, 4, …, 30, so 15 of them), yet all 30 scripts are
// still sent; a failed push does not end the announcement.
TEST(AnnounceUpdate, stores_the_update_and_posts_the_notice_thirty_times_even_when_pushes_fail) {
  PendingUpdateSlot slot;
  std::vector<std::string> scripts;
  announce_update(
      slot, pending,
      [&](std::string_view script) -> Status {
        scripts.emplace_back(script);
        if (scripts.size() % 2 == 0) return fail("the page is not ready");
        return {};
      },
      AnnounceSettings{.count = 30, .interval = std::chrono::milliseconds(0)});
  // The update is stored whatever the pushes answer.
  EXPECT_EQ(slot.copy(), pending);
  ASSERT_EQ(scripts.size(), 30u);
  for (const auto& script : scripts) {
    // Each push carries the same payload: keys in alphabetical order, "ready" always true, and
    // target origin '*'.
    EXPECT_EQ(
        script,
        R"(window.postMessage({"dismissible":false,"ready":true,"type":"tavoro:update","version":"1.4.0"}, '*'))");
  }
}

TEST(AnnounceUpdate, the_defaults_are_thirty_notices_one_second_apart) {
  const AnnounceSettings defaults;
  EXPECT_EQ(defaults.count, 30);
  EXPECT_EQ(defaults.interval, std::chrono::seconds(1));
}

class InstallUpdate : public ::testing::Test {
 protected:
  // Builds hooks that record every installer path passed to start and count exits; start_result
  // decides what each start reports.
  InstallHooks hooks(Status start_result) {
    return InstallHooks{
        .stop_server_and_exit = [this] { ++m_exits; },
        .start =
            [this, start_result](const std::filesystem::path& installer) {
              m_started.push_back(installer);
              return start_result;
            },
    };
  }
  // Fresh per test, so m_exits and m_started count only that test's calls.
  PendingUpdateSlot m_slot;
  int m_exits = 0;
  std::vector<std::filesystem::path> m_started;
};

TEST_F(InstallUpdate, without_a_pending_update_nothing_happens) {
  log::Capture capture;
  // With nothing pending, both the empty slot and the null slot give false, start nothing, exit
  // nothing and log nothing.
  EXPECT_FALSE(install_update(&m_slot, hooks({})));
  EXPECT_FALSE(install_update(nullptr, hooks({})));
  EXPECT_TRUE(m_started.empty());
  EXPECT_EQ(m_exits, 0);
  EXPECT_TRUE(capture.lines().empty());
  // update_restart logs the page's request before it looks at the slot, so the line appears even
  // though it then returns false.
  EXPECT_FALSE(update_restart(&m_slot, hooks({})));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[INFO] the page asked to restart for the update"});
}

TEST_F(InstallUpdate, a_started_installer_ends_the_shell) {
  m_slot.store(pending);
  log::Capture capture;
  // A successful start returns true, passes exactly the stored installer path, exits once and
  // leaves the failure flag clear.
  EXPECT_TRUE(update_restart(&m_slot, hooks({})));
  EXPECT_EQ(m_started, std::vector<std::filesystem::path>{pending.installer});
  EXPECT_EQ(m_exits, 1);
  EXPECT_FALSE(m_slot.installer_failed());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[INFO] the page asked to restart for the update",
                                 "[INFO] update: installing 1.4.0 from /data/updates/Tavoro-POS-1.4.0-x64-setup.exe"}));
}

TEST_F(InstallUpdate, a_failed_start_sets_the_flag_keeps_the_update_and_is_tried_again) {
  m_slot.store(pending);
  log::Capture capture;
  // Each failed attempt sets the flag and keeps the update. The start count grows by one per call,
  // which shows a retry really calls start again rather than giving up after the first failure.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_FALSE(install_update(&m_slot, hooks(fail("No such file or directory"))));
    EXPECT_TRUE(m_slot.installer_failed());
    EXPECT_EQ(m_slot.copy(), pending);
    EXPECT_EQ(m_started.size(), static_cast<std::size_t>(attempt));
  }
  // A failed start never stops the shell.
  EXPECT_EQ(m_exits, 0);
  EXPECT_TRUE(capture.contains("[ERROR] update: the installer could not start: No such file or directory"));
  EXPECT_EQ(update_status(&m_slot)["auto"], false);
}

// An installation folder: the version folder the program runs from, and beside it what an
// installer that gave up left.
class InstallerOutcomeFolder : public ::testing::Test {
 protected:
  // The version folder 0.5.9 is the resources folder; "update-failed" is written in its parent,
  // m_root.
  void SetUp() override { std::filesystem::create_directories(m_root / "0.5.9"); }
  // Binary mode keeps "\n" as written, so the parsed lines do not depend on the platform's line
  // endings.
  void leave(std::string_view text) { std::ofstream(m_root / "update-failed", std::ios::binary) << text; }
  std::filesystem::path resources() const { return m_root / "0.5.9"; }

  tavoro::testing::TempFolder m_temp;
  // Initialised from m_temp, which must stay declared first so it is constructed before this
  // member reads its path.
  const std::filesystem::path m_root = m_temp.path();
};

TEST_F(InstallerOutcomeFolder, the_outcome_is_the_version_and_the_installers_words) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<InstallerOutcome> outcome;
  };
  // The first line must be a non-empty version; an empty file or an empty first line gives no
  // outcome. Later lines become the words, with blank lines dropped and trailing spaces kept. For
  // example, "0.6.0\nA \n\nB\n" gives {"0.6.0", {"A ", "B"}}.
  const Case cases[] = {
      {"no installer gave up", std::nullopt, std::nullopt},
      {"an empty file", "", std::nullopt},
      {"no version", "\nwords\n", std::nullopt},
      {"the version alone", "0.6.0", InstallerOutcome{"0.6.0", {}}},
      {"the version and its words",
       "0.6.0\nTavoro POS needs these Debian packages, which are not installed: python3-reportlab \n"
       "Install them with: sudo apt-get install python3-reportlab \n\n"
       "installing Tavoro POS 0.6.0 failed: packages are missing\n",
       InstallerOutcome{"0.6.0",
                        {"Tavoro POS needs these Debian packages, which are not installed: python3-reportlab ",
                         "Install them with: sudo apt-get install python3-reportlab ",
                         "installing Tavoro POS 0.6.0 failed: packages are missing"}}},
  };
  for (const auto& c : cases) {
    // Removed before each case so a file left by the previous case cannot leak in; for the first
    // case the file does not exist yet.
    std::filesystem::remove(m_root / "update-failed");
    if (c.file) leave(*c.file);
    EXPECT_EQ(read_installer_outcome(resources()), c.outcome) << c.name;
  }
}

TEST_F(InstallerOutcomeFolder, a_version_the_installer_gave_up_on_failed_to_start_and_quitting_never_runs_it_again) {
  leave(
      "0.6.0\nInstall them with: sudo apt-get install python3-reportlab \n"
      "installing Tavoro POS 0.6.0 failed: packages are missing\n");
  log::Capture capture;
  // Reading the outcome logs one WARN saying the version is not started at quit, then one WARN per
  // installer line with the "said: " prefix.
  const auto slot = make_pending_update_slot(resources());
  const std::string said = "[WARN] update: the installer of 0.6.0 said: ";
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{"[WARN] update: the installer could not install 0.6.0; it is not started again at quit",
                                said + "Install them with: sudo apt-get install python3-reportlab ",
                                said + "installing Tavoro POS 0.6.0 failed: packages are missing"}));
  // Reading an outcome stores no update, so the status stays null until one is announced.
  EXPECT_TRUE(update_status(slot.get()).is_null());
  announce_update(
      *slot, DownloadedUpdate{"0.6.0", "/data/updates/Tavoro-POS-0.6.0-x64-setup.exe", true},
      [](std::string_view) -> Status { return {}; }, AnnounceSettings{.count = 1, .interval = {}});
  // Once 0.6.0 itself is stored, "auto" is false because it matches the version that was given up
  // on; "dismissible" comes from the stored update.
  EXPECT_EQ(update_status(slot.get()).dump(), R"({"version":"0.6.0","dismissible":true,"auto":false})");

  int started = 0;
  int exits = 0;
  const InstallHooks hooks{.stop_server_and_exit = [&] { ++exits; },
                           .start = [&](const std::filesystem::path&) -> Status {
                             ++started;
                             return {};
                           }};
  {
    log::Capture quitting;
    // The quit path declines the given-up version, logs why and never calls start.
    EXPECT_FALSE(install_update(slot.get(), hooks)) << "app_quit quits without the installer";
    EXPECT_EQ(quitting.lines(),
              std::vector<std::string>{"[INFO] update: 0.6.0 is not installed at quit: its installer gave up before"});
  }
  EXPECT_EQ(started, 0);
  // update_restart ignores the outcome: the page's explicit request starts the installer and ends
  // the shell.
  EXPECT_TRUE(update_restart(slot.get(), hooks)) << "the page's own request tries again";
  EXPECT_EQ(started, 1);
  EXPECT_EQ(exits, 1);
}

TEST_F(InstallerOutcomeFolder, a_newer_version_than_the_one_given_up_on_installs_as_usual) {
  leave("0.6.0\ninstalling Tavoro POS 0.6.0 failed: packages are missing\n");
  const auto slot = make_pending_update_slot(resources());
  slot->store(DownloadedUpdate{"0.6.1", "/data/updates/Tavoro-POS-0.6.1-x64-setup.exe", true});
  // 0.6.1 differs from the given-up 0.6.0, so "auto" stays true and install_update starts it.
  EXPECT_EQ(update_status(slot.get())["auto"], true);
  int started = 0;
  EXPECT_TRUE(install_update(slot.get(), InstallHooks{.stop_server_and_exit = [] {},
                                                      .start = [&](const std::filesystem::path&) -> Status {
                                                        ++started;
                                                        return {};
                                                      }}));
  EXPECT_EQ(started, 1);
}

TEST_F(InstallerOutcomeFolder, without_an_outcome_the_slot_is_as_before_and_nothing_is_logged) {
  log::Capture capture;
  const auto slot = make_pending_update_slot(resources());
  slot->store(pending);
  // With no "update-failed" file, the slot behaves like a plain PendingUpdateSlot and nothing is
  // logged.
  EXPECT_EQ(update_status(slot.get())["auto"], true);
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tavoro::update

// Start-up against a fake window in a throw-away data folder, with a fake background runner in
// place of the threads: what it registers and which background work it starts.
#include "shell/setup.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "data_folder/data_folder.h"
#include "tests/support/fake_background_runner.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/temp_folder.h"
#include "window/local_pages.h"

namespace tavoro::shell {
namespace {

// The data folder lives in a temporary folder and the update loop is off. The runner records the
// names of background work instead of starting threads.
class SetupTest : public ::testing::Test {
 protected:
  // setup opens the shell log in the temporary data folder, so it is closed after every test.
  void TearDown() override { log::close_shell_log(); }

  // This is the same layout setup derives from settings.data_folder.
  data_folder::DataFolderLayout layout() const { return data_folder::data_folder_layout(*settings.data_folder); }

  testing::TempFolder temp;
  window::FakeWindowShell shell;
  testing::FakeBackgroundRunner runner;
  // Passing the fake runner routes every background.start call to it.
  ShellState state{shell, runner};
  SetupSettings settings{.resource_folder = temp.path() / "resources",
                         .data_folder = temp.path() / "data" / "com.tavoro.pos",
                         .check_for_updates = false};
  log::Capture capture;
};

TEST_F(SetupTest, registers_the_shared_objects_and_starts_the_listener_and_then_the_launch) {
  ASSERT_TRUE(setup(state, settings).has_value());
  // The order matches setup's own: control listener, then launch, then till watch.
  EXPECT_EQ(runner.started(), (std::vector<std::string>{work::control_listener, work::launch, work::till_watch}));
  EXPECT_TRUE(state.backend.load());
  EXPECT_TRUE(state.pending_update.load());
  const auto session = state.session.load();
  ASSERT_TRUE(session);
  // A nonzero port shows that the control listener bound, and it must differ from the till port.
  EXPECT_NE(session->environment().control_port(), 0);
  EXPECT_NE(session->environment().control_port(), session->environment().till_port());
  EXPECT_EQ(session->page_origin(), window::start_page_url) << "the start page the window opened with";
  EXPECT_TRUE(capture.contains("[INFO] database choice is Local"));
  EXPECT_FALSE(state.till_up) << "nothing is launched before the launch work runs";
}

TEST_F(SetupTest, an_unreadable_secret_key_shows_the_error_page_and_starts_nothing) {
  // A directory in place of the key file makes the key unreadable. This failure is not fatal, so
  // setup still succeeds, but it registers and starts nothing and leaves the error page in the
  // main window.
  std::filesystem::create_directories(layout().secret_key);
  ASSERT_TRUE(setup(state, settings).has_value());
  EXPECT_TRUE(runner.started().empty());
  EXPECT_FALSE(state.session.load());
  EXPECT_FALSE(state.backend.load());
  const auto navigations = shell.main_window().navigations();
  ASSERT_FALSE(navigations.empty());
  EXPECT_NE(navigations.back().find("error.html?why="), std::string::npos) << navigations.back();
}

}  // namespace
}  // namespace tavoro::shell

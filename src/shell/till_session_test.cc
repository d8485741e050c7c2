// Stopping the till server: what stop_server does with and without a registered server.
#include "shell/till_session.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/running_server_fixture.h"

namespace tavoro::shell {

// Whether a process is still there (main_window_{system}_test.cc).
bool process_exists(int id);

namespace {

using Strings = std::vector<std::string>;

// Each test gets a fresh fake window shell and a state with an empty backend slot.
struct StopServerTest : ::testing::Test {
  window::FakeWindowShell shell;
  ShellState state{shell};
  log::Capture capture;
};

// With no backend in the slot, only till_up changes and nothing is logged.
TEST_F(StopServerTest, stop_server_before_start_up_registered_a_backend_only_clears_till_up) {
  state.till_up = true;
  stop_server(state);
  EXPECT_FALSE(state.till_up);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(StopServerTest, stop_server_ends_the_registered_server_and_empties_its_slot) {
  // This puts a running server process into the backend slot.
  const auto backend = testing::register_running_server(state);
  ASSERT_TRUE(backend);
  const int pid = backend->server_id;
  state.till_up = true;

  stop_server(state);
  EXPECT_FALSE(state.till_up);
  EXPECT_EQ(capture.lines(), Strings{"[INFO] the server was stopped"});
  EXPECT_FALSE(process_exists(pid)) << "the server is still there";
  EXPECT_TRUE(backend->backend->server_gone());

  // A second stop adds no log line, since the server is already gone.
  stop_server(state);
  EXPECT_EQ(capture.lines().size(), 1u);
}

}  // namespace
}  // namespace tavoro::shell

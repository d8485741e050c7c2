// The till watch against the real till server (demo/till-server) and a fake window, with
// short intervals and pauses: a killed server, a stopped one, and a run of failing starts.
#include "shell/till_watch.h"

#include <signal.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "shell/launch.h"
#include "tests/support/eventually.h"
#include "tests/support/till_session_fixture.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// A till that is up on the real till server, and its watch with short intervals and pauses.
class TillWatchTest : public testing::TillSessionFixture {
 protected:
  void SetUp() override {
    TillSessionFixture::SetUp();
    make_build_environment();
    ASSERT_TRUE(launch_now());
  }
  void TearDown() override {
    watch.request_stop();
    if (watch.joinable()) watch.join();
    TillSessionFixture::TearDown();
  }

  void start_watch() {
    watch = std::jthread([this](std::stop_token stop) { run_till_watch(stop, session(), watch_settings); });
  }
  std::vector<std::string> navigations_starting(std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& url : shell.main_window().navigations())
      if (url.starts_with(prefix)) found.push_back(url);
    return found;
  }
  std::string all_lines() const {
    std::string text;
    for (const auto& line : capture.lines()) text += line + "\n";
    return text;
  }
  long count_lines(std::string_view text) const { return std::ranges::count(capture.lines(), std::string(text)); }

  WatchSettings watch_settings{.server_check_interval = 20ms,
                               .health_probe_interval = 300ms,
                               .health_probe_limit = 300ms,
                               .health_failures_before_hang = 3,
                               .pauses = {.first = 20ms, .cap = 80ms},
                               .steady_after = 1h};
  std::jthread watch;
};

TEST_F(TillWatchTest, a_killed_server_is_noticed_and_relaunched_at_once) {
  start_watch();
  const int first = backend->server_id().value();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return capture.contains("[WARN] the till server ended by itself (exit code: signal 9); restarting it"); },
      5s));
  ASSERT_TRUE(eventually([&] { return state.till_up && backend->server_id() != first; }, 60s)) << all_lines();
  EXPECT_EQ(navigations_starting("tavoro://pages.invalid/restarting.html"),
            std::vector<std::string>{"tavoro://pages.invalid/restarting.html?attempt=0&wait=0"});
  EXPECT_TRUE(eventually([&] { return shell.main_window().navigations().back() == launch_address(); }));
  EXPECT_TRUE(capture.contains("[INFO] the server was stopped"));
  EXPECT_TRUE(capture.contains("[INFO] the till watch restarts the till server"));
  EXPECT_FALSE(capture.contains("[INFO] the page asked for a restart")) << "the log says who restarted the till";
}

TEST_F(TillWatchTest, a_stopped_server_is_ended_with_its_group_after_three_failed_health_checks) {
  start_watch();
  const int first = backend->server_id().value();
  ::kill(first, SIGSTOP);
  ASSERT_TRUE(eventually(
      [&] {
        return capture.contains(
            "[WARN] the till server did not answer 3 health checks in a row; ending it and restarting it");
      },
      20s))
      << all_lines();
  ASSERT_TRUE(eventually([&] { return state.till_up && backend->server_id() != first; }, 60s)) << all_lines();
  EXPECT_NE(::kill(first, 0), 0) << "ended and reaped";
}

TEST_F(TillWatchTest, ten_failing_automatic_relaunches_keep_every_earlier_snapshot_and_the_till_comes_back) {
  const std::vector<std::string> earlier{"0.5.8-20260101T080000Z.sqlite3", "0.5.8-20260102T080000Z.sqlite3",
                                         "0.5.8-20260103T080000Z.sqlite3", "0.5.8-20260104T080000Z.sqlite3"};
  for (const auto& name : earlier) std::filesystem::copy_file(layout.database, layout.backups / name);
  write_file(layout.root / "demo-fail-server", "");
  start_watch();
  // The crashed server's own words, which the restarts' log rotations would otherwise push out.
  std::ofstream(layout.logs / "daphne.log", std::ios::app) << "the first fault's own words\n";
  ::kill(backend->server_id().value(), SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return capture.contains("[WARN] automatic restart 10 did not bring the till back; the next one in 1 s"); },
      180s))
      << all_lines();
  EXPECT_EQ(count_lines("[INFO] the till server's log of this fault is kept as " +
                        (layout.logs / "daphne-fault.log").string()),
            1);
  EXPECT_NE(read_file(layout.logs / "daphne-fault.log").find("the first fault's own words"), std::string::npos);
  for (const auto* rotated : {"daphne.log", "daphne.log.1", "daphne.log.5"}) {
    EXPECT_EQ(read_file(layout.logs / rotated).find("the first fault's own words"), std::string::npos) << rotated;
  }
  for (const auto& name : earlier) EXPECT_TRUE(std::filesystem::exists(layout.backups / name)) << name;
  EXPECT_GE(
      std::ranges::count_if(capture.lines(),
                            [](const std::string& line) {
                              return line.starts_with("[INFO] no new upgrade backup: the database is unchanged since ");
                            }),
      9)
      << "only the first automatic relaunch took a snapshot";

  // The restarting page when the server died, then again as each later attempt begins, with
  // the number of attempts that failed before it.
  const auto pages = navigations_starting("tavoro://pages.invalid/restarting.html");
  ASSERT_GE(pages.size(), 4u);
  EXPECT_EQ(pages[0], "tavoro://pages.invalid/restarting.html?attempt=0&wait=0");
  EXPECT_EQ(pages[1], "tavoro://pages.invalid/restarting.html?attempt=1&wait=0");
  EXPECT_EQ(pages[2], "tavoro://pages.invalid/restarting.html?attempt=2&wait=0");

  std::filesystem::remove(layout.root / "demo-fail-server");
  ASSERT_TRUE(eventually([&] { return state.till_up.load(); }, 60s)) << all_lines();
  EXPECT_TRUE(eventually([&] { return shell.main_window().navigations().back() == launch_address(); }));
}

TEST_F(TillWatchTest, a_manual_relaunch_during_a_pause_ends_the_recovery_and_the_next_crash_goes_on_with_the_pauses) {
  watch_settings.pauses = {.first = 3s, .cap = 3s};
  write_file(layout.root / "demo-fail-server", "");
  start_watch();
  ::kill(backend->server_id().value(), SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return capture.contains("[WARN] automatic restart 1 did not bring the till back; the next one in 3 s"); },
      60s))
      << all_lines();
  // The failed attempt's own page stays through the pause.
  EXPECT_TRUE(shell.main_window().navigations().back().starts_with("tavoro://pages.invalid/error.html?"))
      << shell.main_window().navigations().back();
  EXPECT_EQ(navigations_starting("tavoro://pages.invalid/restarting.html").size(), 1u);
  std::filesystem::remove(layout.root / "demo-fail-server");
  ASSERT_TRUE(relaunch(session(), RelaunchBy::page));
  const int manual = backend->server_id().value();

  // The watch notices the manual relaunch's server crashing: by then it has ended its
  // recovery, and had it relaunched in the pause, the crash would be of another server.
  ::kill(manual, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return count_lines("[WARN] the till server ended by itself (exit code: signal 9); restarting it") == 2; },
      20s))
      << all_lines();
  EXPECT_EQ(count_lines("[INFO] the till watch restarts the till server"), 1) << all_lines();
  // Not five minutes up: the series goes on, with a pause (an attempt the manual relaunch made
  // unnecessary while it waited for the launch still counts).
  EXPECT_TRUE(eventually(
      [&] {
        const std::string last = navigations_starting("tavoro://pages.invalid/restarting.html").back();
        return last != "tavoro://pages.invalid/restarting.html?attempt=0&wait=0" && last.ends_with("&wait=3");
      },
      5s))
      << navigations_starting("tavoro://pages.invalid/restarting.html").back();
  ASSERT_TRUE(eventually([&] { return state.till_up && backend->server_id() != manual; }, 60s)) << all_lines();
}

}  // namespace
}  // namespace tavoro::shell

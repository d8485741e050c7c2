// Page recovery with the fake window: which pages count as the till's and the shell's, a failed
// till page load, and web process deaths.
#include "shell/page_recovery.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/socket.h"
#include "platform/tcp.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/listening_server.h"
#include "tests/support/test_environment.h"
#include "till_server/readiness.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;

TEST(PageRecovery, tells_till_server_pages_by_origin) {
  const std::pair<std::string_view, bool> till[] = {
      {"http://127.0.0.1:8000/pos/", true},  {"http://127.0.0.1:8000", true},
      {"http://127.0.0.1:8000?x", true},     {"http://127.0.0.1:80001/pos/", false},
      {"http://127.0.0.1:800/pos/", false},  {"https://127.0.0.1:8000/pos/", false},
      {"http://localhost:8000/pos/", false}, {"tavoro://pages.invalid/index.html", false},
  };
  // The url is streamed into the failure message, so a failing case names the address it got
  // wrong.
  for (const auto& [url, expected] : till) EXPECT_EQ(till_server::is_till_server_url(url, 8000), expected) << url;
}

class PageRecoveryTest : public ::testing::Test {
 protected:
  // Each test starts with a session registered in state and the start page as its page origin. The
  // failure test expects port 8000 in the till addresses of this default environment.
  void SetUp() override {
    environment =
        testing::test_environment({.resources = "/resources", .layout = data_folder::data_folder_layout("/data")});
    session = start_session(state, environment, "tavoro://pages.invalid/index.html");
  }
  // A session on a free till port where a stand-in till server listens: the launch address
  // goes only to a port the server in the slot holds.
  std::uint16_t serve_the_till_port() {
    // value() throws when no free port is found, which fails the test at once.
    const auto port = platform::free_loopback_port().value();
    // The till port is fixed inside the environment, so both the environment and the session that
    // SetUp made are replaced.
    environment = testing::test_environment(
        {.resources = "/resources", .layout = data_folder::data_folder_layout("/data"), .till_port = port});
    session = start_session(state, environment, "tavoro://pages.invalid/index.html");
    // The backend slot now holds a server listening on that port, so prove_till_port can succeed
    // for this session.
    state.backend.store(testing::listening_backend(port));
    EXPECT_TRUE(state.backend.load());
    return port;
  }

  // shell is declared before state because state keeps a reference to it, and members are built in
  // declaration order.
  window::FakeWindowShell shell;
  ShellState state{shell};
  std::shared_ptr<till_server::Environment> environment;
  std::shared_ptr<TillSession> session;
  // Gathers the log lines written during the test for the lines() and contains() checks.
  log::Capture capture;
};

// Only loads of the session's own till origin count: port 9999 and an outside https site return
// false and leave till_page_lost clear. The till's launch address returns true, sets the flag and
// sends the window to the restarting page with attempt 0 and wait 0.
TEST_F(PageRecoveryTest, a_till_page_that_fails_to_load_gives_way_to_the_restarting_page_without_the_secret) {
  auto& window = shell.main_window();
  EXPECT_FALSE(handle_load_failure(*session, window, "http://127.0.0.1:9999/pos/", "Connection refused"));
  EXPECT_FALSE(handle_load_failure(*session, window, "https://example.com/", "Connection refused"));
  EXPECT_FALSE(session->till_page_lost);
  EXPECT_TRUE(handle_load_failure(*session, window, "http://127.0.0.1:8000/launch/?s=" + environment->launch_secret(),
                                  "Connection refused"));
  EXPECT_TRUE(session->till_page_lost);
  EXPECT_EQ(window.navigations(), std::vector<std::string>{"tavoro://pages.invalid/restarting.html?attempt=0&wait=0"});
  // The logged address stops at /launch/, so the ?s= query that carries the launch secret never
  // reaches the log.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[WARN] the till page could not be loaded from "
                                                      "http://127.0.0.1:8000/launch/: Connection refused; showing the "
                                                      "restarting page"});
}

TEST_F(PageRecoveryTest, a_dead_web_process_reloads_the_till_through_the_launch_address_until_it_dies_too_often) {
  const auto port = serve_the_till_port();
  auto& window = shell.main_window();
  WebProcessDeaths deaths(3, 5min);
  // A fixed time point keeps the death window independent of the real clock.
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  window.set_current_url("tavoro://pages.invalid/index.html");
  // While till_up is false, a death reloads the page the window was showing.
  handle_web_process_end(*session, deaths, window, "it crashed", start);
  EXPECT_EQ(window.navigations().back(), "tavoro://pages.invalid/index.html") << "before the till is up: the same page";

  state.till_up = true;
  window.set_current_url("http://127.0.0.1:8000/pos/");
  // Once the till is up, the deaths at 1 and 2 minutes each reload through the launch address
  // rather than the current /pos/ page.
  handle_web_process_end(*session, deaths, window, "it exceeded its memory limit", start + 1min);
  handle_web_process_end(*session, deaths, window, "it crashed", start + 2min);
  const std::string launch = "http://127.0.0.1:" + std::to_string(port) + "/launch/?s=" + environment->launch_secret();
  EXPECT_EQ(window.navigations().back(), launch);
  // There is one navigation per death so far: the first one plus these two.
  EXPECT_EQ(window.navigations().size(), 3u);

  // The fourth death within five minutes: the error page, not another reload.
  handle_web_process_end(*session, deaths, window, "it crashed", start + 4min);
  // The deaths at 0, 1, 2 and 4 minutes all fall within five minutes, which makes four. That is
  // more than the limit of three, so the error page shows.
  EXPECT_TRUE(window.navigations().back().starts_with("tavoro://pages.invalid/error.html?why="))
      << window.navigations().back();
  EXPECT_TRUE(
      capture.contains("[ERROR] start failed: The till page could not be shown. | the web view's page process "
                       "ended too often; the last time it crashed"));
  EXPECT_TRUE(
      capture.contains("[WARN] the web view's page process ended: it exceeded its memory limit; loading the "
                       "page again"));
  // No log line may contain the launch secret, including the error and warning lines above.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(environment->launch_secret()), std::string::npos);

  // Deaths older than the window no longer count.
  handle_web_process_end(*session, deaths, window, "it crashed", start + 9min + 30s);
  // At 9:30, the last earlier death at 4:00 is 5.5 minutes back, so only this death counts and the
  // launch address is loaded again.
  EXPECT_EQ(window.navigations().back(), launch);
}

// After register_page_recovery, the fake shell's own events drive the handlers. A failed till load
// shows the restarting page and flags the page as lost, and the following process death reloads
// through the launch address.
TEST_F(PageRecoveryTest, registered_hooks_answer_the_window_shells_engine_events) {
  const std::string till = "http://127.0.0.1:" + std::to_string(serve_the_till_port());
  register_page_recovery(session);
  state.till_up = true;
  EXPECT_TRUE(shell.fail_main_frame_load(till + "/pos/", "Connection refused"));
  EXPECT_TRUE(session->till_page_lost);
  shell.end_web_process("it crashed");
  EXPECT_EQ(shell.main_window().navigations(),
            (std::vector<std::string>{"tavoro://pages.invalid/restarting.html?attempt=0&wait=0",
                                      till + "/launch/?s=" + environment->launch_secret()}));
}

TEST_F(PageRecoveryTest, a_dead_web_process_never_reloads_the_till_from_a_port_the_server_does_not_hold) {
  // The test is skipped wherever testing::listener_owners_reported says no.
  if (!testing::listener_owners_reported()) GTEST_SKIP() << testing::listener_owners_unreported;
  // Another program holds the till port; the server in the slot listens elsewhere.
  serve_the_till_port();
  // Port 0 lets the system pick a port, and squatter keeps it held for the whole test.
  auto squatter = platform::TcpListener::bind_loopback(0).value();
  environment = testing::test_environment(
      {.resources = "/resources", .layout = data_folder::data_folder_layout("/data"), .till_port = squatter.port()});
  session = start_session(state, environment, "tavoro://pages.invalid/index.html");
  state.till_up = true;
  WebProcessDeaths deaths(3, 5min);
  handle_web_process_end(*session, deaths, shell.main_window(), "it crashed", std::chrono::steady_clock::now());
  // Since the port's listener is not the slot's server, the window is not sent anywhere, so the
  // launch secret never leaves the shell.
  EXPECT_TRUE(shell.main_window().navigations().empty());
  // Only the prefix is checked, because the text after the opening parenthesis varies.
  const std::string held = "[ERROR] could not load the page again: the till server's port " +
                           std::to_string(squatter.port()) + " is held by another program (";
  EXPECT_TRUE(std::ranges::any_of(capture.lines(), [&](const std::string& line) { return line.starts_with(held); }))
      << ::testing::PrintToString(capture.lines());
}

// Each too_many call records a death and counts the deaths inside the five-minute window. At 299
// s, the deaths at 0, 60, 120 and 299 make four, which is above three. At 301 s, the death at 0
// has aged out, but 60, 120, 299 and 301 still make four. At 900 s only one death remains, and at
// 1000 s two.
TEST(WebProcessDeaths, more_than_the_limit_within_the_window_is_too_many) {
  WebProcessDeaths deaths(3, 5min);
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  const std::pair<std::chrono::seconds, bool> cases[] = {
      {0s, false}, {60s, false}, {120s, false}, {299s, true}, {301s, true}, {900s, false}, {1000s, false},
  };
  for (const auto& [at, expected] : cases) EXPECT_EQ(deaths.too_many(t + at), expected) << at.count();
}

}  // namespace
}  // namespace tavoro::shell

/*
 * Tests the main window and tray functions against a fake window shell that records window
 * operations, addresses handed to the browser, navigations and the exit code, while a log capture
 * collects every line logged. Most tests set till_up by hand and then do one of two things: call a
 * function from main_window.h directly, or fire the fake's events after register_window_hooks or
 * create_tray. They then compare the recorded operations and log lines exactly, in order. Tests
 * that need a till server start a session on a loopback port, and some use a real server process,
 * whose end is checked with process_exists from the platform test files.
 */
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/socket.h"
#include "platform/tcp.h"
#include "shell/till_session.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/listening_server.h"
#include "tests/support/running_server_fixture.h"
#include "tests/support/test_environment.h"

namespace tavoro::shell {

// Whether a process is still there (main_window_{system}_test.cc).
bool process_exists(int id);

namespace {

using window::CloseDecision;
using window::FakeWindowShell;
using window::TrayEvent;
using Strings = std::vector<std::string>;

// Each test gets a fresh fake shell, a state bound to it and a capture. The shell is declared
// before the state because members are built in declaration order, and the state is constructed
// from the shell.
struct MainWindowTest : ::testing::Test {
  FakeWindowShell shell;
  ShellState state{shell};
  // Collects every line logged during the test. The loops below open their own Capture for each
  // case, so that each case's lines are compared on their own.
  log::Capture capture;

  window::FakeWindow& window() { return shell.main_window(); }

  // Only the till port varies between tests; the resource path and data folder are fixed and never
  // touched on disk by these tests.
  static std::shared_ptr<till_server::Environment> environment(std::uint16_t till_port) {
    return testing::test_environment(
        {.resources = "/opt/tavoro", .layout = data_folder::data_folder_layout("/tmp/data"), .till_port = till_port});
  }
  // Sets state.session with the tavoro start address as its page origin. Tray Exit and
  // open_till_page read their session from there.
  void register_session(std::uint16_t till_port) {
    start_session(state, environment(till_port), "tavoro://pages.invalid/index.html");
  }
};

// An address that can serve as a base comes back whole, query included. about: and data: cannot,
// so they log two warnings: the first names only the scheme, the second names the fallback. With
// no address at all, only the second warning is logged.
TEST_F(MainWindowTest, the_page_origin_is_the_window_address_when_it_can_serve_as_a_base) {
  struct Case {
    std::optional<std::string> url;
    std::string address;
    Strings lines;
  };
  // The http form of the local page origin, with the same host and index page as the tavoro start
  // address.
  const std::string fallback = "http://pages.invalid/index.html";
  const Case cases[] = {
      {"tavoro://pages.invalid/index.html", "tavoro://pages.invalid/index.html", {}},
      {"http://127.0.0.1:8123/pos/?a=1", "http://127.0.0.1:8123/pos/?a=1", {}},
      {"tavoro://pages.invalid/offline.html?host=db&port=5432",
       "tavoro://pages.invalid/offline.html?host=db&port=5432",
       {}},
      {"about:blank",
       fallback,
       {"[WARN] the window URL about cannot be a base; using the fallback origin",
        "[WARN] the window had no URL; falling back to " + fallback}},
      {"data:text/html,<p>x</p>",
       fallback,
       {"[WARN] the window URL data cannot be a base; using the fallback origin",
        "[WARN] the window had no URL; falling back to " + fallback}},
      {std::nullopt, fallback, {"[WARN] the window had no URL; falling back to " + fallback}},
  };
  // The fixture's single fake window is reused, so each case sets its address afresh before
  // asking.
  for (const auto& c : cases) {
    log::Capture lines;
    window().set_current_url(c.url);
    EXPECT_EQ(page_origin(window()), c.address) << c.url.value_or("(none)");
    EXPECT_EQ(lines.lines(), c.lines) << c.url.value_or("(none)");
  }
}

TEST_F(MainWindowTest, navigation_is_allowed_only_to_loopback_http_the_local_pages_and_the_page_scheme) {
  struct Case {
    const char* url;
    bool allowed;
    const char* opened;  // handed to the default browser
    const char* line;    // warning logged
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123/anything", true, nullptr, nullptr},
      {"http://127.0.0.1/launch/?s=abc", true, nullptr, nullptr},
      {"http://pages.invalid/error.html?why=x", true, nullptr, nullptr},
      {"https://pages.invalid/index.html", true, nullptr, nullptr},
      {"tavoro://pages.invalid/offline.html", true, nullptr, nullptr},
      {"HTTP://PAGES.INVALID/x", true, nullptr, nullptr},
      // The local pages' host with a port or a user is some other server.
      {"http://pages.invalid:8080/x", false, nullptr, "[WARN] refused navigation to http://pages.invalid"},
      {"http://user@pages.invalid/x", false, nullptr, "[WARN] refused navigation to http://pages.invalid"},
      {"https://example.com/help?x=1", false, "https://example.com/help?x=1", nullptr},
      {"https://127.0.0.1:8123/", false, "https://127.0.0.1:8123/", nullptr},
      {"http://example.com/help", false, nullptr, "[WARN] refused navigation to http://example.com"},
      {"http://localhost:8123/", false, nullptr, "[WARN] refused navigation to http://localhost"},
      {"http://127.0.0.1.example.com/", false, nullptr, "[WARN] refused navigation to http://127.0.0.1.example.com"},
      {"http://127.0.0.1@example.com/", false, nullptr, "[WARN] refused navigation to http://example.com"},
      {"http://[::1]:8123/", false, nullptr, "[WARN] refused navigation to http://[::1]"},
      {"file:///etc/passwd", false, nullptr, "[WARN] refused navigation to file://"},
      {"about:blank", false, nullptr, "[WARN] refused navigation to about://"},
      {"data:text/html,x", false, nullptr, "[WARN] refused navigation to data://"},
      {"mailto:shop@example.com", false, nullptr, "[WARN] refused navigation to mailto://"},
      {"tavoro-bridge://call/app_quit", false, nullptr, "[WARN] refused navigation to tavoro-bridge://call"},
  };
  for (const auto& c : cases) {
    log::Capture lines;
    // The opened list grows across cases in the fixture's one shell, so each case compares against
    // the size it had before the call.
    const auto opened_before = shell.opened_urls().size();
    EXPECT_EQ(allow_navigation(state, c.url), c.allowed) << c.url;
    const auto opened = shell.opened_urls();
    if (c.opened != nullptr) {
      ASSERT_EQ(opened.size(), opened_before + 1) << c.url;
      EXPECT_EQ(opened.back(), c.opened);
    } else {
      EXPECT_EQ(opened.size(), opened_before) << c.url;
    }
    EXPECT_EQ(lines.lines(), c.line ? Strings{c.line} : Strings{}) << c.url;
  }
}

// A frame's load is allowed by the same rules as the top level. A refused one is never handed to
// the browser, even for https. Three loads each of two refused addresses give only two warnings:
// one per address.
TEST_F(MainWindowTest, a_frames_load_that_is_not_allowed_is_refused_quietly_and_logged_once_per_address) {
  using window::NavigationTarget;
  const char* allowed[] = {"http://127.0.0.1:8123/frame", "tavoro://pages.invalid/index.html",
                           "http://pages.invalid/error.html"};
  for (const char* url : allowed) EXPECT_TRUE(allow_navigation(state, url, NavigationTarget::sub_frame)) << url;

  for (int load = 0; load < 3; ++load) {
    EXPECT_FALSE(allow_navigation(state, "https://maps.example.com/embed?x=1", NavigationTarget::sub_frame));
    EXPECT_FALSE(allow_navigation(state, "http://localhost:8123/widget", NavigationTarget::sub_frame));
  }
  EXPECT_TRUE(shell.opened_urls().empty());
  EXPECT_EQ(capture.lines(), (Strings{"[WARN] refused navigation to https://maps.example.com",
                                      "[WARN] refused navigation to http://localhost"}));

  // Top-level navigations keep their rules: https elsewhere opens in the browser.
  EXPECT_FALSE(allow_navigation(state, "https://maps.example.com/embed?x=1", NavigationTarget::main_frame));
  // A new window counts as top-level like the main frame, so https elsewhere goes to the browser
  // and is still refused in the window.
  EXPECT_FALSE(allow_navigation(state, "https://example.com/help", NavigationTarget::new_window));
  EXPECT_EQ(shell.opened_urls(), (Strings{"https://maps.example.com/embed?x=1", "https://example.com/help"}));
}

// The refusal does not depend on the browser opening the address, and the failed open logs
// nothing.
TEST_F(MainWindowTest, https_to_another_host_is_refused_even_when_the_browser_cannot_open_it) {
  shell.fail("open_url", "no browser");
  EXPECT_FALSE(allow_navigation(state, "https://example.com/"));
  EXPECT_TRUE(capture.lines().empty());
}

// Before till_up is set, a step onto a shell page goes ahead silently. While it is set, each
// refused step logs one warning, so three refusals give three identical lines. The pages host is
// matched without regard to case, but with a port it is another server and the step goes ahead.
TEST_F(MainWindowTest, history_steps_to_a_shell_page_are_refused_only_while_the_till_is_up) {
  EXPECT_TRUE(allow_history_step(state, "tavoro://pages.invalid/index.html"));
  state.till_up = true;
  EXPECT_FALSE(allow_history_step(state, "tavoro://pages.invalid/index.html"));
  EXPECT_FALSE(allow_history_step(state, "tavoro://pages.invalid/restarting.html?attempt=0&wait=0"));
  EXPECT_FALSE(allow_history_step(state, "HTTP://PAGES.INVALID/x"));
  EXPECT_TRUE(allow_history_step(state, "http://127.0.0.1:8000/pos/"));
  EXPECT_TRUE(allow_history_step(state, "http://pages.invalid:8080/x")) << "another server";
  EXPECT_EQ(capture.lines(), (Strings{"[WARN] refused a history step from the till to a shell page",
                                      "[WARN] refused a history step from the till to a shell page",
                                      "[WARN] refused a history step from the till to a shell page"}));
}

// What every backend asks of a back or forward step, with the core's hooks in place: the till's
// own history works, a step onto a shell page is refused while the till is up.
TEST_F(MainWindowTest, with_the_hooks_a_history_step_goes_back_in_the_till_and_never_onto_a_shell_page_while_it_is_up) {
  // With the hooks registered, the fake shell's history navigations reach allow_history_step. The
  // main_frame navigation guard is not what decides these cases.
  register_window_hooks(state);
  struct Case {
    const char* url;
    bool till_up;
    bool steps;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/pos/sale/1", true, true},
      {"http://127.0.0.1:8000/pos/", false, true},
      {"tavoro://pages.invalid/index.html", true, false},
      {"http://pages.invalid/error.html?why=x", true, false},
      {"tavoro://pages.invalid/index.html", false, true},
  };
  // till_up is set per case, so the same shell page is refused in one case and allowed in the
  // other.
  for (const auto& c : cases) {
    state.till_up = c.till_up;
    EXPECT_EQ(shell.navigation_allowed(c.url, window::NavigationTarget::main_frame, window::NavigationKind::history),
              c.steps)
        << c.url << " till up " << c.till_up;
  }
}

// Cancel hides the window, leaves till_up set and does not end the program.
TEST_F(MainWindowTest, closing_while_the_till_is_up_hides_the_window_to_the_tray) {
  state.till_up = true;
  EXPECT_EQ(decide_close_request(state, window()), CloseDecision::cancel);
  EXPECT_FALSE(window().visible());
  EXPECT_FALSE(shell.exit_code());
  EXPECT_TRUE(state.till_up);
  EXPECT_EQ(capture.lines(), Strings{"[INFO] the window was closed; the till is in the tray"});

  // Even when hiding fails, the close is still cancelled and the program keeps running.
  window().fail("hide", "cannot hide");
  EXPECT_EQ(decide_close_request(state, window()), CloseDecision::cancel);
  EXPECT_FALSE(shell.exit_code());
}

// No till server is registered here, so stopping it has nothing to stop and the exit code is still
// 0.
TEST_F(MainWindowTest, closing_before_the_till_is_up_stops_the_server_and_ends_the_program) {
  state.till_up = false;
  EXPECT_EQ(decide_close_request(state, window()), CloseDecision::proceed);
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_TRUE(capture.contains("[INFO] the window was closed before the till was up; quitting"));
}

// Unminimize and full-screen appear only when the window's state calls for them. A visible,
// full-screen window gets only show and focus.
TEST_F(MainWindowTest, showing_the_main_window_restores_it_full_screen_with_focus) {
  window().set_state({.visible = false, .minimized = true, .fullscreen = false});
  show_main_window(state);
  EXPECT_EQ(window().operations(), (Strings{"show", "unminimize", "fullscreen:true", "focus"}));

  window().clear_records();
  window().set_state({.visible = true, .minimized = false, .fullscreen = true});
  show_main_window(state);
  EXPECT_EQ(window().operations(), (Strings{"show", "focus"}));

  window().clear_records();
  window().set_state({.visible = false, .minimized = true, .fullscreen = false});
  // With show and the state query both failing, focus is the only operation recorded.
  for (const char* operation : {"show", "details"}) window().fail(operation, "broken");
  show_main_window(state);
  EXPECT_EQ(window().operations(), Strings{"focus"});

  // With no main window at all the call does nothing. Across the whole test, nothing is logged,
  // not even the failures.
  shell.remove_main_window();
  show_main_window(state);
  EXPECT_TRUE(capture.lines().empty());
}

// A window that minimises stays so; one that will not, or whose minimise or query fails, is
// hidden to the tray after the wait. The outcome is logged either way.
TEST(MinimizeMain, a_window_that_is_not_minimised_after_the_wait_is_hidden_to_the_tray) {
  using window::MinimizeRequests;
  // Each case sets how the fake answers minimise requests and which operations fail, then gives
  // the wait and the window's expected state, operations and log lines.
  struct Case {
    const char* what;
    MinimizeRequests minimise;
    std::vector<std::pair<std::string, std::string>> failures;  // operation, text
    std::chrono::milliseconds wait;
    bool minimized;
    bool visible;
    Strings operations;
    Strings lines;
  };
  // A failed minimise is not in the operations, only the hide that follows. Its error text appears
  // in the first log line as Err(...).
  const Case cases[] = {
      {"minimises", MinimizeRequests::honoured, {}, std::chrono::milliseconds(0), true, true, {"minimize"},
       {"[INFO] the page asked to minimize: result Ok(()), minimized now: true"}},
      {"will not minimise", MinimizeRequests::ignored, {}, std::chrono::milliseconds(30), false, false,
       {"minimize", "hide"},
       {"[INFO] the page asked to minimize: result Ok(()), minimized now: false",
        "[INFO] the window would not minimize; hidden to the tray instead"}},
      {"minimise and query fail", MinimizeRequests::honoured, {{"minimize", "no window manager"}, {"details", "gone"}},
       std::chrono::milliseconds(0), false, false, {"hide"},
       {"[INFO] the page asked to minimize: result Err(no window manager), minimized now: false",
        "[INFO] the window would not minimize; hidden to the tray instead"}},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    window::FakeWindow window;
    window.set_minimize_requests(c.minimise);
    for (const auto& [operation, text] : c.failures) window.fail(operation, text);
    // The wait is checked as a lower bound: minimize_main blocks for at least that long before it
    // judges the window's state.
    const auto started = std::chrono::steady_clock::now();
    minimize_main(window, c.wait);
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.wait) << c.what;
    EXPECT_EQ(window.minimized(), c.minimized) << c.what;
    EXPECT_EQ(window.visible(), c.visible) << c.what;
    EXPECT_EQ(window.operations(), c.operations) << c.what;
    EXPECT_EQ(capture.lines(), c.lines) << c.what;
  }
}

// The notice's quit goes through the hooks and stops a real till server process before the
// program's exit code is set.
TEST_F(MainWindowTest, exit_on_the_notice_of_a_missing_web_view_stops_the_server_before_the_program_ends) {
  register_window_hooks(state);
  const auto backend = testing::register_running_server(state);
  ASSERT_TRUE(backend);
  // The process id is read before quitting, because afterwards only process_exists can tell
  // whether the server ended.
  const int pid = backend->server_id;
  // The till server may well be up: only the web view is missing.
  state.till_up = true;

  shell.quit_from_notice();
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_FALSE(process_exists(pid)) << "the server is still there";
  EXPECT_EQ(capture.lines(),
            (Strings{"[INFO] the user quit from the notice; stopping the server", "[INFO] the server was stopped"}));
}

// The tray's identifier, tooltip and both menu items with their texts, in this order.
TEST_F(MainWindowTest, the_tray_has_its_identifier_tooltip_and_two_items_in_order) {
  create_tray(state);
  auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "tavoro-pos");
  EXPECT_EQ(tray->tooltip, "Tavoro POS");
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "open");
  EXPECT_EQ(tray->menu[0].text, "Open Tavoro POS");
  EXPECT_EQ(tray->menu[1].id, "exit");
  EXPECT_EQ(tray->menu[1].text, "Exit");
}

// A failing tray creation logs one error with the shell's text and does not end the program.
TEST_F(MainWindowTest, a_tray_that_cannot_be_created_is_logged_and_the_shell_goes_on) {
  shell.fail("create_tray", "no status notifier");
  create_tray(state);
  EXPECT_EQ(capture.lines(), Strings{"[ERROR] the tray icon could not be created: no status notifier"});
}

// The window starts hidden but not minimised and full-screen, so bringing it back records only
// show and focus. An icon event other than a released left click, or an unknown item, records
// nothing.
TEST_F(MainWindowTest, tray_open_and_a_left_click_bring_the_window_back_other_events_do_nothing) {
  create_tray(state);
  window().set_state({.visible = false, .minimized = false, .fullscreen = true});
  shell.tray_icon_event(TrayEvent::other);
  shell.click_tray_item("unknown");
  EXPECT_TRUE(window().operations().empty());
  shell.tray_icon_event(TrayEvent::left_click_released);
  EXPECT_EQ(window().operations(), (Strings{"show", "focus"}));
  window().clear_records();
  shell.click_tray_item("open");
  EXPECT_EQ(window().operations(), (Strings{"show", "focus"}));
}

// A session exists but the till is not up, so Exit quits at once without navigating to the exit
// page.
TEST_F(MainWindowTest, tray_exit_before_the_till_is_up_quits_outright) {
  create_tray(state);
  register_session(8123);
  shell.click_tray_item("exit");
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_TRUE(window().navigations().empty());
  EXPECT_EQ(capture.lines(), Strings{"[INFO] the tray asked for Exit before the till was up; quitting outright"});
}

// With a listening backend on a free port and the till up, Exit shows the window on the till's
// /pos/exit/ page. It leaves the program running and till_up set, and logs nothing.
TEST_F(MainWindowTest, tray_exit_while_the_till_is_up_opens_the_tills_exit_page_and_keeps_running) {
  create_tray(state);
  const auto port = platform::free_loopback_port().value();
  register_session(port);
  state.backend.store(testing::listening_backend(port));
  ASSERT_TRUE(state.backend.load());
  state.till_up = true;
  window().set_state({.visible = false, .minimized = false, .fullscreen = true});
  shell.click_tray_item("exit");
  EXPECT_EQ(window().navigations(), Strings{"http://127.0.0.1:" + std::to_string(port) + "/pos/exit/"});
  EXPECT_TRUE(window().visible());
  EXPECT_FALSE(shell.exit_code());
  EXPECT_TRUE(state.till_up);
  EXPECT_TRUE(capture.lines().empty());
}

// With no session there is no exit page address, so Exit quits, clears till_up and logs a warning.
TEST_F(MainWindowTest, tray_exit_without_an_address_or_a_working_window_quits_outright) {
  state.till_up = true;
  tray_exit(state);
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_FALSE(state.till_up);
  EXPECT_EQ(capture.lines(), Strings{"[WARN] the tray asked for Exit with no window or no address; quitting outright"});

  // A second shell whose window cannot navigate: the failed exit page is logged as an error, then
  // the server is stopped and the program ends with 0.
  FakeWindowShell other_shell;
  ShellState other{other_shell};
  other.till_up = true;
  const auto port = platform::free_loopback_port().value();
  start_session(other, environment(port), "tavoro://pages.invalid/index.html");
  other.backend.store(testing::listening_backend(port));
  ASSERT_TRUE(other.backend.load());
  other_shell.main_window().fail("navigate", "the web view is gone");
  log::Capture lines;
  tray_exit(other);
  EXPECT_EQ(other_shell.exit_code(), 0);
  EXPECT_EQ(lines.lines(),
            (Strings{"[ERROR] could not open the exit page: the web view is gone", "[INFO] the server was stopped"}));
}

TEST_F(MainWindowTest, the_till_and_its_exit_page_are_not_shown_from_a_port_the_server_does_not_hold) {
  // Skipped on systems where the owners of a listening port cannot be found.
  if (!testing::listener_owners_reported()) GTEST_SKIP() << testing::listener_owners_unreported;
  // Another program (here this test, as another program of the same account would) took the
  // till port; the till server in the slot holds nothing there.
  auto squatter = platform::TcpListener::bind_loopback(0).value();
  // The session's till port is one this test already listens on, so the registered till server
  // cannot hold it.
  register_session(squatter.port());
  ASSERT_TRUE(testing::register_running_server(state));
  create_tray(state);
  state.till_up = true;
  const std::string held = "the till server's port " + std::to_string(squatter.port()) + " is held by another program (";

  // The refusal text begins with the held-port message, which then names the other program. The
  // window is never navigated.
  const auto opened = state.session.load()->open_till_page();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text.starts_with(held)) << opened.error().text;
  EXPECT_TRUE(window().navigations().empty());

  // Tray Exit meets the same refusal: it logs the held-port error first, then quits instead of
  // opening the page.
  shell.click_tray_item("exit");
  EXPECT_TRUE(window().navigations().empty());
  EXPECT_EQ(shell.exit_code(), 0);
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_TRUE(capture.lines().front().starts_with("[ERROR] the exit page is not opened: " + held))
      << capture.lines().front();

  // Without a server in the slot nobody can be proven to hold the port.
  FakeWindowShell other_shell;
  // With only a session and no server registered, the refusal is that no server runs, not that the
  // port is held.
  ShellState other{other_shell};
  start_session(other, environment(squatter.port()), "tavoro://pages.invalid/index.html");
  const auto alone = other.session.load()->open_till_page();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text, "no till server is running");
  EXPECT_TRUE(other_shell.main_window().navigations().empty());
}

// Shows that registering the hooks alone wires up navigation, a second start and close requests. A
// sub-frame https load is refused without opening the browser. A second start brings the minimised
// window back in full. A close is cancelled while the till is up and ends the program once it is
// not.
TEST_F(MainWindowTest, the_hooks_guard_navigation_handle_closing_and_raise_on_a_second_start) {
  register_window_hooks(state);
  EXPECT_FALSE(shell.navigation_allowed("http://localhost:1/"));
  EXPECT_TRUE(shell.navigation_allowed("http://127.0.0.1:1/"));
  EXPECT_FALSE(shell.navigation_allowed("https://example.com/", window::NavigationTarget::sub_frame));
  EXPECT_TRUE(shell.opened_urls().empty());
  window().set_state({.visible = false, .minimized = true, .fullscreen = false});
  shell.report_second_start();
  EXPECT_EQ(window().operations(), (Strings{"show", "unminimize", "fullscreen:true", "focus"}));
  state.till_up = true;
  EXPECT_EQ(shell.request_close(), CloseDecision::cancel);
  state.till_up = false;
  EXPECT_EQ(shell.request_close(), CloseDecision::proceed);
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace tavoro::shell

// The deferred window shell the core works with until the window toolkit is loaded, and its
// takeover by the toolkit's shell (here the fake, which takes over as the real one does).
#include "window/deferred_shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/fake_window_shell.h"

namespace tavoro::window {
namespace {

using namespace std::chrono_literals;

// Used both as the first page and as page_loaded, so take_over finds no navigation to pass on.
constexpr const char* start_page = "tavoro://pages.invalid/index.html";

// Sets or clears the bus address the tray check depends on. With _putenv_s an empty value removes
// the variable.
void set_session_bus(const char* address) {
#ifdef _WIN32
  _putenv_s("DBUS_SESSION_BUS_ADDRESS", address != nullptr ? address : "");
#else
  if (address != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
#endif
}

// One menu entry; only the id is checked after the takeover.
TraySettings tray_settings() {
  return TraySettings{.id = "tavoro-pos", .tooltip = "Tavoro POS", .menu = {{"exit", "Exit"}}};
}

// Runs on the thread that made the shell, so backend() takes its main-thread branch and nothing
// blocks.
TEST(DeferredShell, before_the_takeover_the_main_window_stands_at_its_first_page_and_the_rest_is_not_built_yet) {
  DeferredShell shell("main", start_page);
  Window* main = shell.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(shell.window("other"), nullptr);
  EXPECT_EQ(main->current_url(), std::optional<std::string>(start_page));
  // A navigation replaces the first page, in the form the web view loads.
  ASSERT_TRUE(main->navigate("http://pages.invalid/offline.html?host=db1"));
  EXPECT_EQ(main->current_url(), std::optional<std::string>("tavoro://pages.invalid/offline.html?host=db1"));
  EXPECT_EQ(shell.main_window().first_page(), "tavoro://pages.invalid/offline.html?host=db1");

  // On the main thread nothing waits: what needs the built window answers why it cannot.
  const std::vector<std::pair<std::string, std::function<Status()>>> operations{
      {"show", [&] { return main->show(); }},
      {"hide", [&] { return main->hide(); }},
      {"evaluate_script", [&] { return main->evaluate_script("1"); }},
      {"set_fullscreen", [&] { return main->set_fullscreen(true); }},
      {"is_visible",
       [&]() -> Status {
         if (auto visible = main->is_visible(); !visible) return std::unexpected(visible.error());
         return {};
       }},
      {"details",
       [&]() -> Status {
         if (auto details = main->details(); !details) return std::unexpected(details.error());
         return {};
       }},
      {"open_url", [&] { return shell.open_url("https://example.com/"); }},
  };
  // Window and shell operations alike end in backend(), hence the one message for all.
  for (const auto& [name, operation] : operations) {
    const Status done = operation();
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error().text, "the main window is not built yet") << name;
  }
}

TEST(DeferredShell,
     the_takeover_hands_on_the_tray_the_posted_work_the_commands_and_an_exit_then_every_call_goes_through) {
  // An address is set though nothing listens there; the assert below shows that is enough for
  // create_tray to hold the request.
  set_session_bus("unix:path=/nonexistent/bus");
  DeferredShell deferred("main", start_page);
  deferred.register_command("update_status", [](const CallContext&, const Json&, Reply reply) { reply(Json("pong")); });
  ASSERT_TRUE(deferred.create_tray(
      tray_settings(), [](std::string_view) {}, [](TrayEvent) {}));
  // Refused because m_tray already holds the first request.
  EXPECT_FALSE(deferred.create_tray(
      tray_settings(), [](std::string_view) {}, [](TrayEvent) {}));
  std::vector<std::string> ran;
  deferred.post([&] { ran.push_back("first"); });
  deferred.post([&] { ran.push_back("second"); });
  // Only recorded before the takeover; exit_code() already reports it.
  deferred.exit(3);
  EXPECT_EQ(deferred.exit_code(), std::optional<int>(3));

  // Queued mode keeps the handed-on work until run_posted(), so the count and order can be
  // checked.
  FakeWindowShell toolkit(PostMode::queued);
  // Shares the deferred shell's registrations, as take_over expects of its backend.
  toolkit.take_over_from(deferred);
  ASSERT_TRUE(deferred.take_over(toolkit, start_page));
  ASSERT_TRUE(toolkit.tray());
  EXPECT_EQ(toolkit.tray()->id, "tavoro-pos");
  EXPECT_EQ(toolkit.run_posted(), 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(toolkit.exit_code(), std::optional<int>(3));
  // Commands and hooks registered on either shell are the same table.
  const auto pong = toolkit.call("update_status");
  ASSERT_TRUE(pong) << pong.error().text;
  EXPECT_EQ(*pong, Json("pong"));
  deferred.set_close_handler([](Window&) { return CloseDecision::cancel; });
  EXPECT_EQ(toolkit.request_close(), CloseDecision::cancel);

  // window("main") still gives the deferred window, whose calls now reach the fake's window.
  Window& main = *deferred.window("main");
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.navigate("tavoro://pages.invalid/error.html"));
  ASSERT_TRUE(deferred.open_url("https://example.com/"));
  // A single show and a single navigation: take_over passed on no navigation because page_loaded
  // matched the first page.
  EXPECT_EQ(toolkit.main_window().operations(), std::vector<std::string>{"show"});
  EXPECT_EQ(toolkit.main_window().navigations(), std::vector<std::string>{"tavoro://pages.invalid/error.html"});
  EXPECT_EQ(toolkit.opened_urls(), std::vector<std::string>{"https://example.com/"});
  // The built-in commands act on the shell that took over.
  ASSERT_TRUE(toolkit.call("opener_open_url", Json{{"url", "mailto:shop@example.com"}}));
  EXPECT_EQ(toolkit.opened_urls(), (std::vector<std::string>{"https://example.com/", "mailto:shop@example.com"}));
  ASSERT_TRUE(toolkit.call("event_listen", Json{{"event", "till"}}));
  ASSERT_TRUE(toolkit.call("event_emit_to", Json{{"target", "main"}, {"event", "till"}, {"payload", 1}}));
  EXPECT_EQ(toolkit.main_window().scripts().size(), 1u);
  // Clears the address again so later tests in the process see no bus.
  set_session_bus(nullptr);
}

TEST(DeferredShell, a_navigation_made_while_the_toolkit_builds_the_window_reaches_it_at_the_takeover) {
  DeferredShell deferred("main", start_page);
  // Read before the navigation, as the toolkit reads the first page before it builds the window.
  const std::string page_loaded = deferred.main_window().first_page();
  // The launch thread shows the error page between the toolkit reading the first page and
  // its shell taking over.
  ASSERT_TRUE(deferred.window("main")->navigate("tavoro://pages.invalid/error.html"));
  FakeWindowShell toolkit;
  toolkit.take_over_from(deferred);
  ASSERT_TRUE(deferred.take_over(toolkit, page_loaded));
  EXPECT_EQ(toolkit.main_window().navigations(), std::vector<std::string>{"tavoro://pages.invalid/error.html"});
}

TEST(DeferredShell, a_call_from_another_thread_waits_for_the_takeover_or_fails_when_the_shell_ends_without_one) {
  DeferredShell deferred("main", start_page);
  // Off the main thread, so show() blocks in backend() until the takeover.
  auto shown = std::async(std::launch::async, [&] { return deferred.window("main")->show(); });
  // A timeout here means the call is waiting rather than having failed at once.
  EXPECT_EQ(shown.wait_for(100ms), std::future_status::timeout);
  FakeWindowShell toolkit;
  toolkit.take_over_from(deferred);
  ASSERT_TRUE(deferred.take_over(toolkit, start_page));
  ASSERT_EQ(shown.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(shown.get());
  EXPECT_EQ(toolkit.main_window().operations(), std::vector<std::string>{"show"});

  DeferredShell ended("main", start_page);
  // This shell is never taken over; the call stays blocked until end() wakes it with m_backend
  // still null.
  auto opened = std::async(std::launch::async, [&] { return ended.open_folder("/tmp"); });
  EXPECT_EQ(opened.wait_for(100ms), std::future_status::timeout);
  ended.end();
  ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
  const Status result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the window shell has ended");
}

}  // namespace
}  // namespace tavoro::window

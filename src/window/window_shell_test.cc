// The window policy every backend shares, seen through the fake backend.
#include "window/window_shell.h"

#include <gtest/gtest.h>

#include "tests/support/fake_window_shell.h"

namespace tavoro::window {
namespace {

TEST(WindowPolicy, the_http_form_of_the_local_pages_is_loaded_from_the_page_scheme) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://pages.invalid/index.html", "tavoro://pages.invalid/index.html"},
      {"https://pages.invalid/error.html?why=%41#top", "tavoro://pages.invalid/error.html?why=%41#top"},
      {"HTTP://PAGES.INVALID/offline.html", "tavoro://pages.invalid/offline.html"},
      {"http://pages.invalid", "tavoro://pages.invalid"},
      {"http://pages.invalid?x", "tavoro://pages.invalid?x"},
      // Another server: a port, a user, a longer host name, another scheme.
      {"http://pages.invalid:8080/index.html", "http://pages.invalid:8080/index.html"},
      {"http://user@pages.invalid/index.html", "http://user@pages.invalid/index.html"},
      {"http://pages.invalid.example.com/", "http://pages.invalid.example.com/"},
      {"ftp://pages.invalid/index.html", "ftp://pages.invalid/index.html"},
      {"http://127.0.0.1:8123/pages.invalid", "http://127.0.0.1:8123/pages.invalid"},
      {"tavoro://pages.invalid/index.html", "tavoro://pages.invalid/index.html"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(loadable_url(url), expected) << url;

  FakeWindowShell shell;
  ASSERT_TRUE(shell.main_window().navigate("http://pages.invalid/error.html?why=x"));
  EXPECT_EQ(shell.main_window().navigations(), std::vector<std::string>{"tavoro://pages.invalid/error.html?why=x"});
  EXPECT_EQ(shell.main_window().current_url(), "tavoro://pages.invalid/error.html?why=x");
}

TEST(WindowPolicy, an_empty_address_is_refused_before_the_backend_sees_it) {
  FakeWindowShell shell;
  auto navigated = shell.main_window().navigate("");
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error().text, "cannot navigate to an empty address");
  EXPECT_TRUE(shell.main_window().navigations().empty());
  EXPECT_EQ(shell.main_window().current_url(), std::string(start_page_url));
}

TEST(WindowPolicy, without_hooks_navigation_is_allowed_closing_proceeds_and_a_second_start_does_nothing) {
  FakeWindowShell shell;
  EXPECT_TRUE(shell.navigation_allowed("file:///etc/passwd"));
  EXPECT_TRUE(shell.navigation_allowed("https://example.com/", NavigationTarget::sub_frame));
  EXPECT_EQ(shell.request_close(), CloseDecision::proceed);
  shell.start_second_instance();
  EXPECT_TRUE(shell.main_window().operations().empty());
}

TEST(WindowPolicy, the_guard_sees_every_navigation_with_its_target_and_a_new_window_is_never_opened) {
  FakeWindowShell shell;
  std::vector<std::pair<std::string, NavigationTarget>> seen;
  shell.set_navigation_guard([&](std::string_view url, NavigationTarget target) {
    seen.emplace_back(url, target);
    return url.starts_with("http://127.0.0.1");
  });
  EXPECT_TRUE(shell.navigation_allowed("http://127.0.0.1:1/a", NavigationTarget::main_frame));
  EXPECT_TRUE(shell.navigation_allowed("http://127.0.0.1:1/b", NavigationTarget::sub_frame));
  EXPECT_FALSE(shell.navigation_allowed("http://127.0.0.1:1/c", NavigationTarget::new_window));
  EXPECT_FALSE(shell.navigation_allowed("http://localhost/", NavigationTarget::main_frame));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, NavigationTarget>>{
                      {"http://127.0.0.1:1/a", NavigationTarget::main_frame},
                      {"http://127.0.0.1:1/b", NavigationTarget::sub_frame},
                      {"http://127.0.0.1:1/c", NavigationTarget::new_window},
                      {"http://localhost/", NavigationTarget::main_frame}}));
}

TEST(WindowPolicy, a_hook_may_replace_the_hooks_while_it_runs) {
  FakeWindowShell shell;
  shell.set_close_handler([&shell](Window&) {
    shell.set_close_handler(nullptr);
    shell.set_navigation_guard([](std::string_view, NavigationTarget) { return false; });
    return CloseDecision::cancel;
  });
  EXPECT_EQ(shell.request_close(), CloseDecision::cancel);
  EXPECT_EQ(shell.request_close(), CloseDecision::proceed);
  EXPECT_FALSE(shell.navigation_allowed("http://127.0.0.1/"));
}

TEST(WindowPolicy, the_history_guard_is_asked_only_about_history_steps_and_the_recovery_hooks_get_the_main_window) {
  FakeWindowShell shell;
  EXPECT_TRUE(shell.navigation_allowed("tavoro://pages.invalid/index.html", NavigationTarget::main_frame,
                                       NavigationKind::history));
  EXPECT_FALSE(shell.fail_main_frame_load("http://127.0.0.1:1/", "Connection refused"))
      << "no handler: the engine's own";
  shell.end_web_process("it crashed");

  std::vector<std::string> history_asked;
  shell.set_history_guard([&](std::string_view url) {
    history_asked.emplace_back(url);
    return false;
  });
  std::vector<std::string> events;
  shell.set_load_failure_handler([&](Window& window, std::string_view url, std::string_view error) {
    events.push_back(window.label() + " load " + std::string(url) + " " + std::string(error));
    return true;
  });
  shell.set_web_process_handler([&](Window& window, std::string_view reason) {
    events.push_back(window.label() + " process " + std::string(reason));
  });
  EXPECT_TRUE(shell.navigation_allowed("tavoro://pages.invalid/index.html"));
  EXPECT_FALSE(shell.navigation_allowed("tavoro://pages.invalid/index.html", NavigationTarget::main_frame,
                                        NavigationKind::history));
  EXPECT_EQ(history_asked, std::vector<std::string>{"tavoro://pages.invalid/index.html"});
  EXPECT_TRUE(shell.fail_main_frame_load("http://127.0.0.1:1/", "Connection refused"));
  shell.end_web_process("it crashed");
  EXPECT_EQ(events,
            (std::vector<std::string>{"main load http://127.0.0.1:1/ Connection refused", "main process it crashed"}));
}

}  // namespace
}  // namespace tavoro::window

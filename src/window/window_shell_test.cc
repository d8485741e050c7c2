// The window policy every backend shares, seen through the fake backend.
#include "window/window_shell.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fake_window_shell.h"
#include "tests/support/temp_folder.h"

namespace tavoro::window {
namespace {

TEST(WindowPolicy, navigate_loads_the_http_form_of_a_local_page_from_the_page_scheme) {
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

TEST(WindowPolicy, without_hooks_navigation_is_allowed_a_second_start_does_nothing_and_closing_ends_with_0) {
  FakeWindowShell shell;
  EXPECT_TRUE(shell.navigation_allowed("file:///etc/passwd"));
  EXPECT_TRUE(shell.navigation_allowed("https://example.com/", NavigationTarget::sub_frame));
  shell.report_second_start();
  EXPECT_TRUE(shell.main_window().operations().empty());
  EXPECT_EQ(shell.request_close(), CloseDecision::proceed);
  EXPECT_EQ(shell.main_window().operations(), std::vector<std::string>{"hide"});
  EXPECT_EQ(shell.exit_code(), 0);
}

TEST(WindowPolicy, the_first_exit_code_wins_also_over_a_close_that_proceeds) {
  FakeWindowShell shell;
  shell.set_close_handler([&shell](Window&) {
    shell.exit(3);
    return CloseDecision::proceed;
  });
  EXPECT_EQ(shell.request_close(), CloseDecision::proceed);
  shell.exit(5);
  EXPECT_EQ(shell.exit_code(), 3);
}

TEST(WindowPolicy, an_item_that_cannot_be_revealed_opens_the_folder_that_holds_it_and_never_a_file) {
  testing::TempFolder temp;
  // Converting through u8string hands the shell UTF-8 bytes, so the accented folder name below is
  // passed the same way whatever the locale.
  const auto text = [](const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  };
  // Only the folders and evil.sh exist on disk; none of the receipt files is ever created, so
  // reveal_item has to accept items that are missing.
  const auto media = temp.path() / "media";
  const auto accented = media / std::filesystem::path(u8"Zoë");
  std::filesystem::create_directories(accented);
  std::ofstream(temp.path() / "evil.sh") << "#!/bin/sh\n";

  FakeWindowShell shell;
  // The backend's own reveal succeeds here, so the shell does not fall back and no folder is
  // opened.
  ASSERT_TRUE(shell.reveal_item(text(media / "receipt 1.pdf")));
  EXPECT_EQ(shell.revealed_items(), std::vector<std::string>{text(media / "receipt 1.pdf")});
  EXPECT_TRUE(shell.opened_folders().empty());

  // From here the fake backend's reveal fails, so the shell falls back to opening the folder that
  // holds the item: for .../Zoë/receipt.pdf that is .../Zoë, and it must arrive with its accent
  // intact.
  shell.fail("reveal_item", "no file manager answered");
  ASSERT_TRUE(shell.reveal_item(text(accented / "receipt.pdf")));
  EXPECT_EQ(shell.opened_folders(), std::vector<std::string>{text(accented)});

  // What holds the item must be a folder: a file standing there is never opened.
  const auto file = shell.reveal_item(text(temp.path() / "evil.sh" / "x"));
  // The item's parent is evil.sh, a regular file, so the fallback refuses it with an error naming
  // that path, and the count of opened folders stays at the one from the accented case.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, text(temp.path() / "evil.sh") + " is not a folder");
  EXPECT_EQ(shell.opened_folders().size(), 1u);

  // With the fallback failing as well, reveal_item returns the open_folder failure's own text.
  shell.fail("open_folder", "no file manager");
  auto revealed = shell.reveal_item(text(media / "receipt.pdf"));
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error().text, "no file manager");
}

TEST(WindowPolicy, the_guard_sees_every_navigation_with_its_target_and_a_new_window_is_never_opened) {
  FakeWindowShell shell;
  std::vector<std::pair<std::string, NavigationTarget>> seen;
  // The guard records each query and allows only addresses on 127.0.0.1.
  shell.set_navigation_guard([&](std::string_view url, NavigationTarget target) {
    seen.emplace_back(url, target);
    return url.starts_with("http://127.0.0.1");
  });
  EXPECT_TRUE(shell.navigation_allowed("http://127.0.0.1:1/a", NavigationTarget::main_frame));
  EXPECT_TRUE(shell.navigation_allowed("http://127.0.0.1:1/b", NavigationTarget::sub_frame));
  // The guard returns true for this address, yet the answer is false: a new_window target is
  // refused whatever the guard says, although the guard is still asked, as the list below shows.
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
  // The first close runs this handler, which removes itself and installs a guard that refuses
  // everything; the cancel it returns must still come through, and the replacements must stay in
  // force once it returns.
  shell.set_close_handler([&shell](Window&) {
    shell.set_close_handler(nullptr);
    shell.set_navigation_guard([](std::string_view, NavigationTarget) { return false; });
    return CloseDecision::cancel;
  });
  EXPECT_EQ(shell.request_close(), CloseDecision::cancel);
  // No close handler is left now, so the default applies and the close proceeds.
  EXPECT_EQ(shell.request_close(), CloseDecision::proceed);
  EXPECT_FALSE(shell.navigation_allowed("http://127.0.0.1/"));
}

TEST(WindowPolicy, the_history_guard_is_asked_only_about_history_steps_and_the_recovery_hooks_get_the_main_window) {
  FakeWindowShell shell;
  // With no history guard set, a history step is allowed like any other navigation.
  EXPECT_TRUE(shell.navigation_allowed("tavoro://pages.invalid/index.html", NavigationTarget::main_frame,
                                       NavigationKind::history));
  EXPECT_FALSE(shell.fail_main_frame_load("http://127.0.0.1:1/", "Connection refused"))
      << "no handler: the engine's own";
  // With no web process handler this call must simply return.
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
  // A navigation that is not a history step does not ask the history guard, so history_asked stays
  // empty until the next call.
  EXPECT_TRUE(shell.navigation_allowed("tavoro://pages.invalid/index.html"));
  EXPECT_FALSE(shell.navigation_allowed("tavoro://pages.invalid/index.html", NavigationTarget::main_frame,
                                        NavigationKind::history));
  EXPECT_EQ(history_asked, std::vector<std::string>{"tavoro://pages.invalid/index.html"});
  // The load failure handler receives the main window (label "main"), and its true is passed back
  // as the result.
  EXPECT_TRUE(shell.fail_main_frame_load("http://127.0.0.1:1/", "Connection refused"));
  shell.end_web_process("it crashed");
  EXPECT_EQ(events,
            (std::vector<std::string>{"main load http://127.0.0.1:1/ Connection refused", "main process it crashed"}));
}

}  // namespace
}  // namespace tavoro::window

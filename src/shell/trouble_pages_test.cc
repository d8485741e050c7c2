// The trouble pages: their addresses beside the start address, and what a failure to show one logs.
#include "shell/trouble_pages.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/fake_window_shell.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;

// Every byte is escaped, letters and digits included, so a two-byte UTF-8 character becomes two
// escapes and an empty text gives an empty result.
TEST(TroublePages, encode_every_byte_and_resolve_beside_the_start_page) {
  EXPECT_EQ(encode_every_byte("Ab 1"), "%41%62%20%31");
  EXPECT_EQ(encode_every_byte(""), "");
  EXPECT_EQ(encode_every_byte("\xC3\xA9<"), "%C3%A9%3C");
  EXPECT_TRUE(encode_every_byte("No free port could be found for the server.").starts_with("%4E%6F%20"));

  window::FakeWindow window;
  log::Capture capture;
  // The page resolves beside the start address, with error.html in place of index.html, and why
  // and detail are fully encoded, so the & in "a&b" cannot split the query; the error line is
  // logged before the info line.
  show_error_page(&window, "tavoro://pages.invalid/index.html", "Why?", "a&b");
  ASSERT_EQ(window.navigations().size(), 1u);
  const std::string url = "tavoro://pages.invalid/error.html?why=%57%68%79%3F&detail=%61%26%62";
  EXPECT_EQ(window.navigations()[0], url);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[ERROR] start failed: Why? | a&b", "[INFO] showing the error page at " + url}));

  // The folder sub is kept but the start address's own query x=1 does not carry over, the port is
  // written as a plain number, and an empty detail still leaves "detail=".
  show_offline_page(&window, "http://pages.invalid/sub/index.html?x=1", "db1", 5432, "");
  // The fallback origin's http form is loaded from the page scheme, as the real window does.
  EXPECT_EQ(window.navigations()[1], "tavoro://pages.invalid/sub/offline.html?host=%64%62%31&port=5432&detail=");

  // Once the fake window fails navigation, showing a page logs the failure instead of navigating.
  window.fail("navigate", "the web view is gone");
  show_error_page(&window, "tavoro://pages.invalid/index.html", "W", "D");
  EXPECT_TRUE(capture.contains("[ERROR] could not show the error page: the web view is gone"));
  // An origin that cannot be parsed fails before any navigation, with its own log line whose tail
  // the test does not pin.
  show_error_page(&window, "not a url", "W", "D");
  EXPECT_TRUE(std::ranges::any_of(capture.lines(), [](const std::string& line) {
    return line.starts_with("[ERROR] could not build the error page URL: ");
  }));
}

TEST(RestartingPage, sits_beside_the_start_page_with_the_attempt_and_the_whole_seconds_to_wait) {
  EXPECT_EQ(restarting_page_reference(0, 0ms), "restarting.html?attempt=0&wait=0");
  EXPECT_EQ(restarting_page_reference(3, 4s), "restarting.html?attempt=3&wait=4");
  // 1500 ms rounds up to 2 whole seconds.
  EXPECT_EQ(restarting_page_reference(1, 1500ms), "restarting.html?attempt=1&wait=2");

  window::FakeWindow window;
  log::Capture capture;
  show_restarting_page(&window, "tavoro://pages.invalid/index.html", 2, 2s);
  ASSERT_EQ(window.navigations().size(), 1u);
  EXPECT_EQ(window.navigations()[0], "tavoro://pages.invalid/restarting.html?attempt=2&wait=2");
  window.fail("navigate", "the web view is gone");
  show_restarting_page(&window, "tavoro://pages.invalid/index.html", 0, 0ms);
  // A null window logs its own message; the capture holds only the two failures, so the successful
  // show above logged nothing.
  show_restarting_page(nullptr, "tavoro://pages.invalid/index.html", 0, 0ms);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[ERROR] could not show the restarting page: the web view is gone",
                                      "[ERROR] could not show the restarting page: there is no main window"}));
}

}  // namespace
}  // namespace tavoro::shell

// The trouble pages' addresses and the database-server check.
#include "shell/launch.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "till_server/server_process.h"
#include "common/log.h"
#include "platform/tcp.h"
#include "window/fake_window_shell.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;

TEST(TroublePages, encode_every_byte_and_resolve_beside_the_start_page) {
  EXPECT_EQ(encode_every_byte("Ab 1"), "%41%62%20%31");
  EXPECT_EQ(encode_every_byte(""), "");
  EXPECT_EQ(encode_every_byte("\xC3\xA9<"), "%C3%A9%3C");
  EXPECT_TRUE(encode_every_byte("No free port could be found for the server.").starts_with("%4E%6F%20"));

  window::FakeWindow window;
  log::Capture capture;
  show_error_page(&window, "tavoro://pages.invalid/index.html", "Why?", "a&b");
  ASSERT_EQ(window.navigations().size(), 1u);
  const std::string url = "tavoro://pages.invalid/error.html?why=%57%68%79%3F&detail=%61%26%62";
  EXPECT_EQ(window.navigations()[0], url);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[ERROR] start failed: Why? | a&b",
                                                       "[INFO] showing the error page at " + url}));

  show_offline_page(&window, "http://pages.invalid/sub/index.html?x=1", "db1", 5432, "");
  // The fallback origin's http form is loaded from the page scheme, as the real window does.
  EXPECT_EQ(window.navigations()[1], "tavoro://pages.invalid/sub/offline.html?host=%64%62%31&port=5432&detail=");

  window.fail("navigate", "the web view is gone");
  show_error_page(&window, "tavoro://pages.invalid/index.html", "W", "D");
  EXPECT_TRUE(capture.contains("[ERROR] could not show the error page: the web view is gone"));
  show_error_page(&window, "not a url", "W", "D");
  EXPECT_TRUE(std::ranges::any_of(capture.lines(), [](const std::string& line) {
    return line.starts_with("[ERROR] could not build the error page URL: ");
  }));
}

TEST(DatabaseServerCheck, names_the_host_or_the_last_address_tried) {
  const auto unresolvable = check_database_server("no-such-host.invalid", 5432, 500ms);
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_TRUE(unresolvable.error().text.starts_with("no-such-host.invalid:5432: ")) << unresolvable.error().text;

  auto closed = till_server::find_free_port();
  ASSERT_TRUE(closed.has_value());
  const auto refused = check_database_server("127.0.0.1", *closed, 500ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "127.0.0.1:" + std::to_string(*closed) + ": Connection refused");

  auto listener = platform::TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  EXPECT_TRUE(check_database_server("127.0.0.1", listener->port(), 500ms).has_value());
}

}  // namespace
}  // namespace tavoro::shell

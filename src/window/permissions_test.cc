/*
 * Tests the page permission functions against tables of cases and the granted command lists from
 * the compiled-in configuration. origin_is_granted is checked with a known till port and with
 * none, command_is_granted with every granted name and with window-changing or malformed ones, and
 * check_page_permission for the refusal text each window, origin and command produces.
 */
#include "window/permissions.h"

#include <gtest/gtest.h>

#include "config/page_permissions.h"

namespace tavoro::window {
namespace {

// One origin string and whether it is expected to be granted.
struct OriginCase {
  const char* origin;
  bool granted;
};

TEST(PagePermissions, only_the_local_pages_and_loopback_http_at_the_runs_till_port_are_granted) {
  // The port the till is taken to run on in these cases; its neighbour 49732 and other ports must
  // be refused.
  constexpr std::uint16_t till_port = 49731;
  // The refused cases differ from a granted one in a single part: scheme, its case, host, port, a
  // trailing path, an empty port or a host that only begins with 127.0.0.1.
  const OriginCase cases[] = {
      {"tavoro://pages.invalid", true},
      {"http://127.0.0.1:49731", true},
      // Another loopback server is not the till.
      {"http://127.0.0.1:1", false},
      {"http://127.0.0.1:65535", false},
      {"http://127.0.0.1:49732", false},
      {"http://127.0.0.1", false},
      {"http://localhost:49731", false},
      {"https://127.0.0.1:49731", false},
      {"http://127.0.0.2:49731", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1:49731.example.com", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.10:80", false},
      {"http://[::1]:49731", false},
      {"HTTP://127.0.0.1:49731", false},
      {"http://pages.invalid", false},
      {"https://pages.invalid", false},
      {"tavoro://pages.invalid:8080", false},
      {"tavoro://other.invalid", false},
      {"tavoro-bridge://call", false},
      {"null", false},
      {"", false},
      {"file://", false},
  };
  // The origin is streamed into the failure message so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(origin_is_granted(c.origin, till_port), c.granted) << c.origin;
  // Before the till's port is known, only the shell's own pages.
  EXPECT_TRUE(origin_is_granted("tavoro://pages.invalid", std::nullopt));
  // With no port known, even the exact till origin is refused.
  EXPECT_FALSE(origin_is_granted("http://127.0.0.1:49731", std::nullopt));
}

TEST(PagePermissions, shell_commands_and_safe_builtins_are_granted_window_changing_ones_are_not) {
  // Every name in both granted lists must pass.
  for (auto command : config::granted_shell_commands) EXPECT_TRUE(command_is_granted(command)) << command;
  for (auto command : config::granted_builtin_commands) EXPECT_TRUE(command_is_granted(command)) << command;
  // Window-changing commands, the empty name and an upper-case spelling are not granted.
  for (const char* command : {"window_close", "window_hide", "window_show", "window_minimise", "window_set_fullscreen",
                              "window_set_size", "window_unminimize", "window_destroy", "app_exit", "", "APP_QUIT"}) {
    EXPECT_FALSE(command_is_granted(command)) << command;
  }
}

// One call's window, origin and command, and the refusal text expected.
struct CallCase {
  const char* window;
  const char* origin;
  const char* command;
  const char* refusal;  // nullptr: allowed
};

TEST(PagePermissions, a_call_is_judged_by_window_origin_and_command_with_a_refusal_naming_the_command) {
  // The last case shows the order of checks: window_close exists nowhere, yet from a refused
  // origin the answer is "not allowed", not "does not exist".
  const CallCase cases[] = {
      {"main", "tavoro://pages.invalid", "app_quit", nullptr},
      {"main", "tavoro://pages.invalid", "open_logs_folder", nullptr},
      {"main", "tavoro://pages.invalid", "retry_start", nullptr},
      {"main", "http://127.0.0.1:49731", "computer_fonts", nullptr},
      {"main", "http://127.0.0.1:49731", "opener_open_url", nullptr},
      {"main", "http://localhost:49731", "computer_fonts", "command computer_fonts is not allowed from this page"},
      {"main", "https://127.0.0.1:49731", "app_quit", "command app_quit is not allowed from this page"},
      {"main", "https://example.com", "window_minimize", "command window_minimize is not allowed from this page"},
      {"other", "tavoro://pages.invalid", "app_quit", "command app_quit is not allowed from this page"},
      {"main", "tavoro://pages.invalid", "window_close", "command window_close does not exist"},
      {"main", "http://127.0.0.1:49731", "window_set_fullscreen", "command window_set_fullscreen does not exist"},
      {"main", "http://127.0.0.1:8123", "app_name", "command app_name is not allowed from this page"},
      {"main", "http://localhost:8123", "window_close", "command window_close is not allowed from this page"},
  };
  for (const auto& c : cases) {
    // Every call uses till port 49731, so port 8123 is a foreign loopback server.
    auto result = check_page_permission(c.window, c.origin, c.command, 49731);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result) << c.window << " " << c.origin << " " << c.command;
    } else {
      // ASSERT ends the test on failure, so error() is never read from a result that succeeded.
      ASSERT_FALSE(result) << c.window << " " << c.origin << " " << c.command;
      EXPECT_EQ(result.error().text, c.refusal);
    }
  }
}

}  // namespace
}  // namespace tavoro::window

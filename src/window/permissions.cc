// The page permission check against the compiled-in grant.
#include "window/permissions.h"

#include <algorithm>
#include <string>

#include "common/url.h"
#include "config/page_permissions.h"
#include "window/local_pages.h"

namespace tavoro::window {
namespace {

// Matches "http://127.0.0.1:*" where "*" is this run's till port: scheme http, host exactly
// 127.0.0.1, that port. Another loopback server (another program, another account's) is not
// the till. An origin carries no user, path, query or fragment; one that does is not an origin.
bool matches_remote_pattern(std::string_view origin, std::optional<std::uint16_t> till_port) {
  static_assert(config::page_grant.remote_pattern == "http://127.0.0.1:*");
  const auto parsed = url::parse_origin(origin);
  return till_port && parsed && parsed->scheme == "http" && parsed->host == "127.0.0.1" &&
         parsed->port == *till_port;
}

}  // namespace

bool origin_is_granted(std::string_view origin, std::optional<std::uint16_t> till_port) {
  return (config::page_grant.local_pages && origin == local_page_origin) || matches_remote_pattern(origin, till_port);
}

bool command_is_granted(std::string_view command) {
  return std::ranges::find(config::granted_shell_commands, command) != config::granted_shell_commands.end() ||
         std::ranges::find(config::granted_builtin_commands, command) != config::granted_builtin_commands.end();
}

Status check_page_permission(std::string_view window_label, std::string_view origin, std::string_view command,
                             std::optional<std::uint16_t> till_port) {
  // The calling context is judged first, so a refused page learns nothing about the table.
  if (window_label != config::page_grant.window || !origin_is_granted(origin, till_port)) {
    return fail("command " + std::string(command) + " is not allowed from this page");
  }
  if (!command_is_granted(command)) return fail("command " + std::string(command) + " does not exist");
  return {};
}

}  // namespace tavoro::window

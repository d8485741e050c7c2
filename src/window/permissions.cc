// The page permission check against the compiled-in grant.
#include "window/permissions.h"

#include <algorithm>
#include <string>

#include "common/url.h"
#include "config/page_permissions.h"
#include "window/local_pages.h"

namespace tavoro::window {
namespace {

// Matches "http://127.0.0.1:*": scheme http, host exactly 127.0.0.1, any (or no) port. An
// origin carries no user, path, query or fragment; one that does is not an origin.
bool matches_remote_pattern(std::string_view origin) {
  static_assert(config::page_grant.remote_pattern == "http://127.0.0.1:*");
  const auto parsed = url::parse_origin(origin);
  return parsed && parsed->scheme == "http" && parsed->host == "127.0.0.1";
}

}  // namespace

bool origin_is_granted(std::string_view origin) {
  return (config::page_grant.local_pages && origin == local_page_origin) || matches_remote_pattern(origin);
}

bool command_is_granted(std::string_view command) {
  return std::ranges::find(config::granted_shell_commands, command) != config::granted_shell_commands.end() ||
         std::ranges::find(config::granted_builtin_commands, command) != config::granted_builtin_commands.end();
}

Status check_page_permission(std::string_view window_label, std::string_view origin, std::string_view command) {
  // The calling context is judged first, so a refused page learns nothing about the table.
  if (window_label != config::page_grant.window || !origin_is_granted(origin)) {
    return fail("command " + std::string(command) + " is not allowed from this page");
  }
  if (!command_is_granted(command)) return fail("command " + std::string(command) + " does not exist");
  return {};
}

}  // namespace tavoro::window

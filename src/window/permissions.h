// The page permission table: which window and which calling origin may run which command.
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tavoro::window {

// True for the two granted calling contexts: the local page origin, and http://127.0.0.1 at the
// run's till port (none before it is known). The origin is the engine's serialisation
// ("scheme://host[:port]").
bool origin_is_granted(std::string_view origin, std::optional<std::uint16_t> till_port);

// True when the command is named by a granted permission (shell commands, built-in queries
// and events, the opener).
bool command_is_granted(std::string_view command);

// Ok when the page in this window, at this origin, may call the command; otherwise the
// refusal text the page receives, which names the command.
Status check_page_permission(std::string_view window_label, std::string_view origin, std::string_view command,
                             std::optional<std::uint16_t> till_port);

}  // namespace tavoro::window

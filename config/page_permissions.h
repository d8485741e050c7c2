// The page permission table compiled into the shell: the one grant of the build. Pages in
// the listed window, served from the local page origin or from a remote origin matching the
// pattern, may call exactly the listed commands. Constants; any thread.
#pragma once

#include <array>
#include <string_view>

namespace tavoro::config {

struct PageGrant {
  std::string_view window;          // the only window label the grant names
  bool local_pages;                 // pages of the shell's local page origin
  std::string_view remote_pattern;  // "http://127.0.0.1:*": scheme http, host 127.0.0.1, any port
};

inline constexpr PageGrant page_grant{.window = "main", .local_pages = true, .remote_pattern = "http://127.0.0.1:*"};

// The shell's own commands ("allow-<command with hyphens>" each).
inline constexpr std::array<std::string_view, 9> granted_shell_commands{
    "app_quit",    "computer_font_files", "computer_fonts", "open_logs_folder",  "retry_start",
    "update_restart", "update_status",    "use_local_database", "window_minimize",
};

// The window shell's built-in commands a page may call: application metadata, window
// queries (nothing that changes a window), events, and the opener.
inline constexpr std::array<std::string_view, 20> granted_builtin_commands{
    "app_name",
    "app_version",
    "app_identifier",
    "window_title",
    "window_is_fullscreen",
    "window_is_minimized",
    "window_is_maximized",
    "window_is_visible",
    "window_is_focused",
    "window_is_decorated",
    "window_inner_size",
    "window_outer_size",
    "window_inner_position",
    "window_outer_position",
    "window_scale_factor",
    "event_listen",
    "event_unlisten",
    "event_emit",
    "opener_open_url",
    "opener_reveal_item",
};

// URL patterns the opener opens with the desktop's default handler.
inline constexpr std::array<std::string_view, 4> opener_url_patterns{"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace tavoro::config

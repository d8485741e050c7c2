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

// The shell's own commands ("allow-<command with hyphens>" each), which the core registers. A
// test holds every name here to a handler and every handler to a name here.
inline constexpr auto granted_shell_commands = std::to_array<std::string_view>({
    "app_quit",       "computer_font_files", "computer_fonts",     "open_logs_folder", "retry_start",
    "update_restart", "update_status",       "use_local_database", "window_minimize",
});

// The window shell's built-in commands a page may call: application metadata, window
// queries (nothing that changes a window), events, and the opener. The page bridge registers
// them (bridge.cc).
inline constexpr auto granted_builtin_commands = std::to_array<std::string_view>({
    "app_name",
    "app_version",
    "app_identifier",
    "window_list_all",
    "window_title",
    "window_is_fullscreen",
    "window_is_minimized",
    "window_is_maximized",
    "window_is_visible",
    "window_is_focused",
    "window_is_decorated",
    "window_is_always_on_top",
    "window_is_closable",
    "window_is_enabled",
    "window_is_maximizable",
    "window_is_minimizable",
    "window_is_resizable",
    "window_inner_size",
    "window_outer_size",
    "window_inner_position",
    "window_outer_position",
    "window_scale_factor",
    "event_listen",
    "event_unlisten",
    "event_emit",
    "event_emit_to",
    "opener_open_url",
    "opener_reveal_item",
});

// Rows of the grant this shell leaves out, each with its reason: a page calling one of them is
// answered "command X does not exist", as for any command outside the table.
struct LeftOutRow {
  std::string_view group;
  std::string_view commands;
  std::string_view reason;
};

inline constexpr auto left_out_rows = std::to_array<LeftOutRow>({
    {"application metadata and listeners",
     "framework version, bundle type, whether several windows are supported; register and remove a listener",
     "the shell is not built on a framework with versions or bundles, has one window, and raises no "
     "application events a page could listen to"},
    {"images", "create, from bytes, from a path, read RGBA, read size", "no page command takes or returns an image"},
    {"menus", "all", "the shell has no window menus; the tray menu is the core's own"},
    {"paths", "all", "pages never see the machine's paths except through the logs and font commands"},
    {"resources", "close", "no built-in command hands a resource to a page"},
    {"tray", "all", "the tray belongs to the core; pages do not change it"},
    {"web views", "list all, position, size, toggle developer tools", "the window has one web view filling it"},
    {"windows (queries only)", "theme, cursor position, monitors, activity name, scene identifier",
     "the till page does not use them; the window is full-screen on the primary monitor"},
    {"windows", "the window shell's own maximize toggle",
     "the window is full-screen and undecorated; no built-in command changes a window"},
});

// URL patterns the opener opens with the desktop's default handler.
inline constexpr auto opener_url_patterns =
    std::to_array<std::string_view>({"mailto:*", "tel:*", "http://*", "https://*"});

}  // namespace tavoro::config

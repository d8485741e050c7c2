// The main window and the tray as the shell core drives them: the start address, the
// navigation guard, closing, bringing the window back, minimising, the tray's Exit and the
// shell's one way of ending by itself.
// Written against the WindowShell interface. Main thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shell/shell_state.h"
#include "window/window_shell.h"

namespace tavoro::shell {

// The page origin start-up keeps for the run: a whole address, not only an origin, which the
// trouble pages are addressed beside: the window's current address when it can serve as a base
// for relative references; else the start page in the http form of the local page origin.
std::string page_origin(window::Window& window);

// The navigation check: loopback http, the local page host and the page scheme are allowed.
// Of the rest, a top-level navigation (main frame or new window) to https elsewhere opens in
// the default browser and anything else is refused and logged; a frame's load is refused
// quietly, logged once per address.
bool allow_navigation(ShellState& state, std::string_view url,
                      window::NavigationTarget target = window::NavigationTarget::main_frame);

// The history check: a back or forward step (the till's own Back) goes ahead, except onto a shell
// page while the till is up, which would leave the till behind a start or trouble page.
bool allow_history_step(ShellState& state, std::string_view url);

// A close request of the window: hides it to the tray while the till is up; otherwise
// stops the server and ends the program.
window::CloseDecision decide_close_request(ShellState& state, window::Window& window);

// Shows the main window, restores it from minimised, makes it full-screen and focuses it.
void show_main_window(ShellState& state);

// Minimises the window; when it is not minimised after `wait`, hides it to the tray.
void minimize_main(window::Window& window, std::chrono::milliseconds wait = std::chrono::milliseconds(300));

// Stops the till server and then ends the program with exit code 0: how the shell ends by
// itself (the tray's Exit, a close before the till is up, app_quit, an update's installer).
void stop_server_and_exit(ShellState& state);

// The tray icon's identifier, tooltip and menu ("open", "exit").
window::TraySettings tray_settings();
void handle_tray_menu(ShellState& state, std::string_view item_id);
void handle_tray_icon(ShellState& state, window::TrayEvent event);
// The tray's Exit: quits at once before the till is up; otherwise opens the till's exit page.
void tray_exit(ShellState& state);

// Start-up: creates the tray with its handlers; a failure is logged and the shell goes on.
void create_tray(ShellState& state);

// Start-up: the single-instance callback, the "external-links" navigation guard, the history
// guard, the window-event (close request) handler and the notice's quit.
void register_window_hooks(ShellState& state);

}  // namespace tavoro::shell

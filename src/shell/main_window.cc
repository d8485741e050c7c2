/*
 * Decides what the main window may load and step back to, what closing it does, and how the tray
 * and a second start bring it back. register_window_hooks and create_tray hand the shell lambdas
 * that capture ShellState by reference, so that state must outlive the shell's callbacks. till_up
 * chooses the branch: once the till is up, closing hides to the tray and Exit goes through the
 * till's exit page; before that, both quit at once. Each path here that quits goes through
 * stop_server_and_exit, so the server is stopped before the exit code 0.
 */
#include "shell/main_window.h"

#include <string>
#include <thread>

#include "common/log.h"
#include "common/url.h"
#include "shell/till_session.h"
#include "window/local_pages.h"

namespace tavoro::shell {
namespace {

using window::Window;

// Can return null, and show_main_window and tray_exit check for that.
Window* main_window(ShellState& state) { return state.main_window(); }

}  // namespace

// Returns the whole current URL when it can serve as a base, meaning it is hierarchical and not
// about:. Otherwise it returns the start page's http URL. A URL that cannot be a base logs both
// warnings before falling back.
std::string page_origin(Window& window) {
  const std::string fallback(window::start_page_http_url);
  if (auto current = window.current_url()) {
    const url::SchemeAndHost parts = url::scheme_and_host(*current);
    if (parts.hierarchical && parts.scheme != "about") return *current;
    log::warn(log::target::shell, "the window URL {} cannot be a base; using the fallback origin", parts.scheme);
  }
  log::warn(log::target::shell, "the window had no URL; falling back to {}", fallback);
  return fallback;
}

bool allow_navigation(ShellState& state, std::string_view url, window::NavigationTarget target) {
  const url::SchemeAndHost parts = url::scheme_and_host(url);
  if (parts.scheme == "http" && parts.host == "127.0.0.1") return true;
  if (window::is_local_page(url)) return true;
  if (target == window::NavigationTarget::sub_frame) {
    // A widget or map frame loads with every page load: no browser, and one line per address.
    bool first = false;
    {
      std::lock_guard lock(state.refused_frames_mutex);
      // emplace reports true only the first time an address is inserted. The set is never cleared,
      // so each refused frame address is logged once for the life of the state.
      first = state.refused_frame_addresses.emplace(url).second;
    }
    if (first) log::warn(log::target::shell, "refused navigation to {}://{}", parts.scheme, parts.host);
    return false;
  }
  if (parts.scheme == "https") {
    (void)state.shell.open_url(url);
    return false;
  }
  log::warn(log::target::shell, "refused navigation to {}://{}", parts.scheme, parts.host);
  return false;
}

// Steps are refused only when the till is up and the target is a shell page, so going back from
// the till cannot land on a trouble page.
bool allow_history_step(ShellState& state, std::string_view url) {
  if (!state.till_up.load() || !window::is_local_page(url)) return true;
  log::warn(log::target::shell, "refused a history step from the till to a shell page");
  return false;
}

// While the till is up, closing only hides the window and cancels the close. Before that, the
// server is stopped and the close goes ahead.
window::CloseDecision decide_close_request(ShellState& state, Window& window) {
  if (state.till_up.load()) {
    (void)window.hide();
    log::info(log::target::shell, "the window was closed; the till is in the tray");
    return window::CloseDecision::cancel;
  }
  log::info(log::target::shell, "the window was closed before the till was up; quitting");
  stop_server_and_exit(state);
  return window::CloseDecision::proceed;
}

// Shows the window, restores it if minimized, switches it to fullscreen and focuses it. A query
// that gives no answer skips its step.
void show_main_window(ShellState& state) {
  Window* window = main_window(state);
  if (window == nullptr) return;
  (void)window->show();
  if (auto minimized = window->is_minimized(); minimized && *minimized) (void)window->unminimize();
  if (auto fullscreen = window->is_fullscreen(); fullscreen && !*fullscreen) (void)window->set_fullscreen(true);
  (void)window->set_focus();
}

// The state is read only after sleeping for wait. When the window still is not minimized, it is
// hidden instead. The result is logged as "Ok(())" or "Err(text)".
void minimize_main(Window& window, std::chrono::milliseconds wait) {
  const Status outcome = window.minimize();
  std::this_thread::sleep_for(wait);
  const auto minimized_query = window.is_minimized();
  const bool minimized = minimized_query && *minimized_query;
  log::info(log::target::shell, "the page asked to minimize: result {}, minimized now: {}",
            outcome ? std::string("Ok(())") : "Err(" + outcome.error().text + ")", minimized);
  if (!minimized) {
    (void)window.hide();
    log::info(log::target::shell, "the window would not minimize; hidden to the tray instead");
  }
}

// The server is stopped before exit is asked for, so the shell does not exit with the till server
// still running.
void stop_server_and_exit(ShellState& state) {
  stop_server(state);
  state.shell.exit(0);
}

window::TraySettings tray_settings() {
  return window::TraySettings{
      .id = "tavoro-pos",
      .tooltip = "Tavoro POS",
      .menu = {{"open", "Open Tavoro POS"}, {"exit", "Exit"}},
  };
}

// Ids other than "open" and "exit" are ignored.
void handle_tray_menu(ShellState& state, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(state);
  } else if (item_id == "exit") {
    tray_exit(state);
  }
}

void handle_tray_icon(ShellState& state, window::TrayEvent event) {
  if (event == window::TrayEvent::left_click_released) show_main_window(state);
}

// Before the till is up, this quits at once. Otherwise it shows the window and needs both the
// window and a session. If the till port cannot be proven or the exit page cannot be opened, it
// quits. On success it only navigates, and nothing more happens here.
void tray_exit(ShellState& state) {
  if (!state.till_up.load()) {
    log::info(log::target::shell, "the tray asked for Exit before the till was up; quitting outright");
    stop_server_and_exit(state);
    return;
  }
  show_main_window(state);
  Window* window = main_window(state);
  const auto session = state.session.load();
  if (window == nullptr || !session) {
    log::warn(log::target::shell, "the tray asked for Exit with no window or no address; quitting outright");
    stop_server_and_exit(state);
    return;
  }
  // The till's own exit page closes the day properly and then calls app_quit; only from the
  // till server the shell started.
  if (auto proven = session->prove_till_port(); !proven) {
    log::error(log::target::shell, "the exit page is not opened: {}; quitting outright", proven.error().text);
    stop_server_and_exit(state);
    return;
  }
  if (auto navigated = window->navigate(session->exit_address()); !navigated) {
    log::error(log::target::shell, "could not open the exit page: {}", navigated.error().text);
    stop_server_and_exit(state);
  }
}

// A failure only logs an error; the shell goes on without a tray icon.
void create_tray(ShellState& state) {
  auto created = state.shell.create_tray(
      tray_settings(), [&state](std::string_view item_id) { handle_tray_menu(state, item_id); },
      [&state](window::TrayEvent event) { handle_tray_icon(state, event); });
  if (!created) log::error(log::target::shell, "the tray icon could not be created: {}", created.error().text);
}

// A second start only shows the main window again.
void register_window_hooks(ShellState& state) {
  state.shell.set_second_start_handler([&state] { show_main_window(state); });
  state.shell.set_navigation_guard(
      [&state](std::string_view url, window::NavigationTarget target) { return allow_navigation(state, url, target); });
  state.shell.set_history_guard([&state](std::string_view url) { return allow_history_step(state, url); });
  state.shell.set_close_handler([&state](Window& window) { return decide_close_request(state, window); });
  // Where the web view cannot be made, its notice's Exit stops the till server as the tray's does.
  state.shell.set_quit_handler([&state] {
    log::info(log::target::shell, "the user quit from the notice; stopping the server");
    stop_server_and_exit(state);
  });
}

}  // namespace tavoro::shell

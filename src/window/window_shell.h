// The window shell as the core sees it: the main window, the tray, the page commands, the
// navigation and close hooks, the single-instance hand-over, the opener and the event loop.
// No toolkit here: each backend (GTK + WebKitGTK, WebView2) implements the *_impl methods and
// serves the page bridge over the shared command table, and tests use a fake that only
// records; the rules they all obey are written once (window_shell.cc).
//
// Threads: every method may be called from any thread; a backend performs window work on
// the main thread (posting and, where an answer is needed, waiting for it). Hooks and
// command handlers are called on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tavoro::window {

// Ordered: key order is part of what pages receive (font catalogue, update status).
using Json = nlohmann::ordered_json;

struct WindowPoint {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPoint&) const = default;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// Logical pixels; "inner" is the content area, "outer" includes any frame.
struct WindowDetails {
  std::string title;
  bool maximized = false;
  bool focused = false;
  bool decorated = false;
  WindowPoint inner_position;
  WindowPoint outer_position;
  WindowSize inner_size;
  WindowSize outer_size;
  double scale_factor = 1.0;
};

// A window of the shell. The public methods are the same for every backend; a backend
// implements the protected *_impl methods, and navigate() applies the shell's own rules
// before the backend sees the address.
class Window {
 public:
  virtual ~Window() = default;

  std::string label() const { return label_impl(); }

  // The web view's current address; nothing before the first page is committed.
  std::optional<std::string> current_url() { return current_url_impl(); }
  // Refuses an empty address; the http form of the local page origin is loaded from the page
  // scheme (see loadable_url).
  Status navigate(std::string_view url);
  // Runs script in the page's main frame; does not wait for its result.
  Status evaluate_script(std::string_view script) { return evaluate_script_impl(script); }

  Status show() { return show_impl(); }
  Status hide() { return hide_impl(); }
  Status minimize() { return minimize_impl(); }
  Status unminimize() { return unminimize_impl(); }
  Status set_fullscreen(bool fullscreen) { return set_fullscreen_impl(fullscreen); }
  Status set_focus() { return set_focus_impl(); }

  Result<bool> is_minimized() { return is_minimized_impl(); }
  Result<bool> is_fullscreen() { return is_fullscreen_impl(); }
  Result<bool> is_visible() { return is_visible_impl(); }

  // Everything else a page may ask about its window (the bridge's window queries).
  Result<WindowDetails> details() { return details_impl(); }

 protected:
  virtual std::string label_impl() const = 0;
  virtual std::optional<std::string> current_url_impl() = 0;
  // `url` is never empty and already in its loadable form.
  virtual Status navigate_impl(const std::string& url) = 0;
  virtual Status evaluate_script_impl(std::string_view script) = 0;
  virtual Status show_impl() = 0;
  virtual Status hide_impl() = 0;
  virtual Status minimize_impl() = 0;
  virtual Status unminimize_impl() = 0;
  virtual Status set_fullscreen_impl(bool fullscreen) = 0;
  virtual Status set_focus_impl() = 0;
  virtual Result<bool> is_minimized_impl() = 0;
  virtual Result<bool> is_fullscreen_impl() = 0;
  virtual Result<bool> is_visible_impl() = 0;
  virtual Result<WindowDetails> details_impl() = 0;
};

// The address the web view loads for `url`: http and https addresses on the local page host
// (the core's fallback page origin is one) become the same address under the page scheme,
// because the local pages are served only from there. Anything else is unchanged.
std::string loadable_url(std::string_view url);

// Who made a page-bridge call, as the engine reports it (never as the page claims it).
struct CallContext {
  Window* window = nullptr;  // the calling window
  std::string origin;        // origin of the calling frame, e.g. "http://127.0.0.1:49731"
};

// Completes one page-bridge call with a JSON value or a rejection text. Callable once, from
// any thread.
using Reply = std::function<void(Result<Json>)>;

// A command of the shell's table. It receives the JSON object of arguments and must call
// reply exactly once, on any thread (commands that run on a worker reply from there).
using CommandHandler = std::function<void(const CallContext&, const Json& arguments, Reply reply)>;

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySettings {
  std::string id;       // "tavoro-pos"
  std::string tooltip;  // "Tavoro POS"
  std::vector<TrayMenuItem> menu;
};

enum class TrayEvent { left_click_released, other };

enum class CloseDecision { proceed, cancel };

// Where a navigation would load. The main frame and a new window are top-level; a frame
// inside the page is not.
enum class NavigationTarget { main_frame, sub_frame, new_window };

// How a navigation came about: a history step is the engine's back or forward.
enum class NavigationKind { ordinary, history };

// The navigation guard: true lets the navigation happen.
using NavigationGuard = std::function<bool(std::string_view url, NavigationTarget target)>;
// The history guard: true lets a back or forward step to this address happen.
using HistoryGuard = std::function<bool(std::string_view url)>;
// A failed main-frame load; true when the shell shows a page of its own.
using LoadFailureHandler = std::function<bool(Window& window, std::string_view url, std::string_view error)>;
// The web view's page process ended for this reason.
using WebProcessHandler = std::function<void(Window& window, std::string_view reason)>;

class CommandTable;

// The window shell. The hooks and their defaults, the command table and the window policy
// live here once; a backend implements the protected *_impl methods, hands the engine's
// events to the protected decide_* methods and the page's calls to its page bridge (bridge.h)
// over commands(), so the real window and the tests' fake obey the same rules.
class WindowShell {
 public:
  WindowShell();
  virtual ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // The window with this label, or nullptr.
  Window* window(std::string_view label) { return window_impl(label); }

  // The core's page commands; a backend's page bridge checks the page permissions before
  // calling one.
  void register_command(std::string name, CommandHandler handler);

  // Without a guard every navigation is allowed.
  void set_navigation_guard(NavigationGuard guard);

  // Close requests of a window; cancel keeps the window. Without a handler the close proceeds.
  void set_close_handler(std::function<CloseDecision(Window&)> handler);

  // Called in the running instance when the program is started a second time.
  void set_second_instance_handler(std::function<void()> handler);

  // Creates the tray icon; the handlers run on the main thread.
  Status create_tray(const TraySettings& settings, std::function<void(std::string_view item_id)> on_menu,
                     std::function<void(TrayEvent)> on_icon) {
    return create_tray_impl(settings, std::move(on_menu), std::move(on_icon));
  }

  // The opener: the desktop's default handler for a URL; a folder in the file manager.
  Status open_url(std::string_view url) { return open_url_impl(url); }
  Status open_folder(std::string_view path) { return open_folder_impl(path); }
  // Shows the item selected in the file manager, or else opens the folder that holds it.
  Status reveal_item(std::string_view path) { return reveal_item_impl(path); }

  // Runs work on the main thread, from any thread.
  void post(std::function<void()> work) { post_impl(std::move(work)); }

  // Recovery hooks, called on the main thread; without them the engine's own behaviour stays.
  //
  // History navigations (back, forward) ask this guard as well as the navigation guard.
  void set_history_guard(HistoryGuard guard);
  // The main frame could not load a page (connection refused or reset, time-out, empty
  // reply...; not a page that answered with an HTTP error, not a cancelled load). True from
  // the handler: the shell shows a page of its own, so the engine shows none.
  void set_load_failure_handler(LoadFailureHandler handler);
  // The web view's page process ended (crash, memory limit); the view is blank until a page
  // is loaded again.
  void set_web_process_handler(WebProcessHandler handler);

  // Ends the event loop and the process with this exit code.
  void exit(int code) { exit_impl(code); }

 protected:
  // The engine's events, for the backend (main thread in a real backend).
  // True when the web view should load the navigation. The guard is asked about every one;
  // a new window is never opened, whatever the guard says.
  // A history step (back, forward) also asks the history guard.
  bool decide_navigation(std::string_view url, NavigationTarget target, NavigationKind kind = NavigationKind::ordinary);
  // True when the shell shows a page of its own for the failed load (the engine then shows
  // none).
  bool decide_load_failure(Window& window, std::string_view url, std::string_view error);
  void report_web_process_end(Window& window, std::string_view reason);
  CloseDecision decide_close(Window& window);
  void hand_over();

  // The command table a page bridge looks up; a backend that takes over builds its bridge
  // after share_registrations_of, so that it sees the table the core registered on.
  std::shared_ptr<const CommandTable> commands() const;

  // A backend that takes over from a shell which stood in for it until the backend could be
  // loaded (see deferred_shell.h): from now on both hold the same commands and hooks.
  void share_registrations_of(WindowShell& stand_in);

  virtual Window* window_impl(std::string_view label) = 0;
  virtual Status create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                                  std::function<void(TrayEvent)> on_icon) = 0;
  virtual Status open_url_impl(std::string_view url) = 0;
  virtual Status open_folder_impl(std::string_view path) = 0;
  virtual Status reveal_item_impl(std::string_view path) = 0;
  virtual void post_impl(std::function<void()> work) = 0;
  virtual void exit_impl(int code) = 0;

 private:
  struct Registrations;
  std::shared_ptr<Registrations> m_registrations;
};

}  // namespace tavoro::window

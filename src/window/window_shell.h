// The window shell as the core sees it: the main window, the tray, the page bridge's command
// table, the navigation and close hooks, the single-instance hand-over, the opener and the
// event loop. No GTK here: the GTK + WebKitGTK backend implements it, and tests use a fake.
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

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;

  // The web view's current address; nothing before the first page is committed.
  virtual std::optional<std::string> current_url() = 0;
  virtual Status navigate(std::string_view url) = 0;
  // Runs script in the page's main frame; does not wait for its result.
  virtual Status evaluate_script(std::string_view script) = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;
  virtual Status set_focus() = 0;

  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_visible() = 0;

  // Everything else a page may ask about its window (the bridge's window queries).
  virtual Result<WindowDetails> details() = 0;
};

// Who made a page-bridge call, as the engine reports it (never as the page claims it).
struct CallContext {
  Window* window = nullptr;   // the calling window
  std::string origin;         // origin of the calling frame, e.g. "http://127.0.0.1:49731"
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
  std::string id;        // "tavoro-pos"
  std::string tooltip;   // "Tavoro POS"
  std::vector<TrayMenuItem> menu;
};

enum class TrayEvent { left_click_released, other };

enum class CloseDecision { proceed, cancel };

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // The window with this label, or nullptr.
  virtual Window* window(std::string_view label) = 0;

  // The shell's command table; the bridge checks the page permissions before calling it.
  virtual void register_command(std::string name, CommandHandler handler) = 0;

  // The navigation guard: true lets the navigation happen.
  virtual void set_navigation_guard(std::function<bool(std::string_view url)> guard) = 0;

  // Close requests of a window; cancel keeps the window.
  virtual void set_close_handler(std::function<CloseDecision(Window&)> handler) = 0;

  // Called in the running instance when the program is started a second time.
  virtual void set_second_instance_handler(std::function<void()> handler) = 0;

  // Creates the tray icon; the handlers run on the main thread.
  virtual Status create_tray(const TraySettings& settings, std::function<void(std::string_view item_id)> on_menu,
                             std::function<void(TrayEvent)> on_icon) = 0;

  // The opener: the desktop's default handler for a URL; a folder in the file manager.
  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_folder(std::string_view path) = 0;
  // Shows the item selected in the file manager, or else opens the folder that holds it.
  virtual Status reveal_item(std::string_view path) = 0;

  // Runs work on the main thread, from any thread.
  virtual void post(std::function<void()> work) = 0;

  // Recovery hooks, called on the main thread. A backend without such events keeps the
  // defaults, which ignore the hooks.
  //
  // History navigations (back, forward) ask this guard as well as the navigation guard.
  virtual void set_history_guard(std::function<bool(std::string_view url)> guard) { (void)guard; }
  // The main frame could not load a page (connection refused or reset, time-out, empty
  // reply...; not a page that answered with an HTTP error, not a cancelled load). True from
  // the handler: the shell shows a page of its own, so the engine shows none.
  virtual void set_load_failure_handler(
      std::function<bool(Window&, std::string_view url, std::string_view error)> handler) {
    (void)handler;
  }
  // The web view's page process ended (crash, memory limit); the view is blank until a page
  // is loaded again.
  virtual void set_web_process_handler(std::function<void(Window&, std::string_view reason)> handler) {
    (void)handler;
  }

  // Ends the event loop and the process with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace tavoro::window

// The window shell as the core sees it: the main window, the tray, the page commands, the
// navigation and close hooks, the single-instance hand-over, the opener and the event loop.
// No toolkit here: each backend (GTK + WebKitGTK, WebView2) implements the *_impl methods and
// serves the page bridge over the shared command table, and tests use a fake that only
// records; the rules they all obey are written once (window_shell.cc).
//
// Threads: every method may be called from any thread; a backend performs window work on
// the main thread (posting and, where an answer is needed, waiting for it: on_main). Hooks
// and command handlers are called on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// The window's state and shape, in logical pixels; "inner" is the content area, "outer"
// includes any frame.
struct WindowDetails {
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorated = false;
  WindowPoint inner_position;
  WindowPoint outer_position;
  WindowSize inner_size;
  WindowSize outer_size;
  double scale_factor = 1.0;
};

// What a backend does to its window.
enum class WindowChange { show, hide, minimize, unminimize, enter_fullscreen, leave_fullscreen, focus };

// A window of the shell. The public methods are the same for every backend; a backend
// implements the protected *_impl methods, and navigate() applies the shell's own rules
// before the backend sees the address.
class Window {
 public:
  explicit Window(std::string label) : m_label(std::move(label)) {}
  virtual ~Window() = default;

  const std::string& label() const { return m_label; }

  // The web view's current address; nothing before the first page is committed.
  std::optional<std::string> current_url() { return current_url_impl(); }
  // Refuses an empty address; the http form of a local page is loaded from the page scheme
  // (loadable_url).
  Status navigate(std::string_view url);
  // Runs script in the page's main frame; does not wait for its result.
  Status evaluate_script(std::string_view script) { return evaluate_script_impl(script); }

  Status show() { return change_impl(WindowChange::show); }
  Status hide() { return change_impl(WindowChange::hide); }
  Status minimize() { return change_impl(WindowChange::minimize); }
  Status unminimize() { return change_impl(WindowChange::unminimize); }
  Status set_fullscreen(bool fullscreen) {
    return change_impl(fullscreen ? WindowChange::enter_fullscreen : WindowChange::leave_fullscreen);
  }
  Status set_focus() { return change_impl(WindowChange::focus); }

  Result<bool> is_minimized();
  Result<bool> is_fullscreen();
  Result<bool> is_visible();

  // Everything else a page may ask about its window (the bridge's window queries).
  Result<WindowDetails> details() { return details_impl(); }

 protected:
  virtual std::optional<std::string> current_url_impl() = 0;
  // `url` is never empty and already in its loadable form.
  virtual Status navigate_impl(const std::string& url) = 0;
  virtual Status evaluate_script_impl(std::string_view script) = 0;
  virtual Status change_impl(WindowChange change) = 0;
  virtual Result<WindowDetails> details_impl() = 0;

 private:
  const std::string m_label;
};

// The zoom the page is pinned at: while the compiled-in settings give the page no zoom keys,
// the engine's zoom goes back to it whenever it changes. Nothing when zooming is allowed.
std::optional<double> pinned_zoom();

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

// What the opener opens: an address in the desktop's default handler, a folder in the file
// manager, or an item shown selected in its folder.
enum class Opening { url, folder, item };

// The window shell. The hooks and their defaults, the command table and the window policy
// live here once: the main thread's work queue and its end, the first exit code, the close that
// proceeds, the show at start, the opener's fallback. A backend implements the protected
// *_impl methods, hands the engine's events to the protected decide_* methods and the page's
// calls to its page bridge (bridge.h) over commands(), so the real window and the tests' fake
// obey the same rules.
class WindowShell {
 public:
  WindowShell();
  virtual ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // The window with this label, or nullptr.
  Window* window(std::string_view label);

  // The core's page commands; a backend's page bridge checks the page permissions before
  // calling one.
  void register_command(std::string name, CommandHandler handler);

  // Without a guard every navigation is allowed.
  void set_navigation_guard(NavigationGuard guard);

  // The run's till port: of the loopback pages, only those of http://127.0.0.1 at this port may
  // call the commands the grant names. Until it is set, only the shell's own pages may.
  void grant_till_port(std::uint16_t port);
  std::optional<std::uint16_t> granted_till_port() const;

  // Close requests of a window; cancel keeps the window. Without a handler the close proceeds:
  // the window is hidden and the shell ends with 0 (unless an exit code was chosen already).
  void set_close_handler(std::function<CloseDecision(Window&)> handler);

  // Called in the running instance when the program is started a second time.
  void set_second_start_handler(std::function<void()> handler);

  // The user chose to quit from a window that stands in for the till's (the notice shown when
  // the web view cannot be made): the handler stops what the core started and ends the shell.
  // Without one the shell ends with 0.
  void set_quit_handler(std::function<void()> handler);

  // Creates the tray icon; the handlers run on the main thread.
  Status create_tray(const TraySettings& settings, std::function<void(std::string_view item_id)> on_menu,
                     std::function<void(TrayEvent)> on_icon) {
    return create_tray_impl(settings, std::move(on_menu), std::move(on_icon));
  }

  // The opener: the desktop's default handler for a URL; a folder in the file manager.
  Status open_url(std::string_view url) { return open_impl(Opening::url, url); }
  Status open_folder(std::string_view path) { return open_impl(Opening::folder, path); }
  // Shows the item selected in the file manager, or else opens the folder that holds it when
  // that is a folder; a path platform::check_reveal_path refuses reaches neither
  // (platform/reveal.h has the error texts).
  Status reveal_item(std::string_view path);

  // Runs work on the main thread, from any thread. Work posted once the loop has ended is
  // dropped.
  void post(std::function<void()> work);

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

  // Ends the event loop and the process with this exit code; the first code asked for wins.
  void exit(int code);
  // The code the shell ends with, once an exit was asked for.
  std::optional<int> exit_code() const;

 protected:
  // Runs work on the main thread and waits for its answer; on the main thread it runs at once,
  // so nothing deadlocks there. Fails once the loop has ended.
  template <class T>
  Result<T> on_main(std::function<Result<T>()> work) {
    if (on_main_thread()) return work();
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(work));
    auto answer = task->get_future();
    post([task] { (*task)(); });
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (ended()) return fail("the window shell has ended");
    }
    return answer.get();
  }
  // The thread the shell was made on runs its loop.
  bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

  // The backend's window, which window(label) answers for.
  void set_main_window(Window* window) { m_main_window = window; }
  // Shows and focuses the window as the compiled-in settings ask, before the loop runs, unless
  // an exit was asked for already.
  void show_at_start(Window& window);
  bool exit_requested() const { return m_exit_code_set.load(); }
  // The loop has ended: posted work is dropped and waits for the main thread fail.
  void end_loop() { m_ended = true; }
  bool ended() const { return m_ended.load(); }

  // The engine's events, for the backend (main thread in a real backend).
  // True when the web view should load the navigation. The guard is asked about every one;
  // a new window is never opened, whatever the guard says.
  // A history step (back or forward, as the page's own history.back() takes it) is one rule on
  // every backend: the guard asks about it as a main-frame load and the history guard about its
  // address, wherever it starts; no backend refuses one before asking. The mouse's side buttons
  // never become one (each backend stops them before the engine steps).
  bool decide_navigation(std::string_view url, NavigationTarget target, NavigationKind kind = NavigationKind::ordinary);
  // True when the shell shows a page of its own for the failed load (the engine then shows
  // none).
  bool decide_load_failure(Window& window, std::string_view url, std::string_view error);
  void report_web_process_end(Window& window, std::string_view reason);
  // A close request of `window`: asks the close handler; a close that proceeds hides the window
  // and ends the shell with 0.
  CloseDecision report_close_request(Window& window);
  // A page's window.close(): the till's window closes only through the shell (its close
  // button, the tray, the page commands), never because a script asked; the request is logged
  // and nothing else happens.
  static void refuse_page_close();
  // A download the page started: the till saves no file through the engine (nobody would find
  // it, and the engine's own download view leads away from the till). The backend cancels it;
  // this logs its address without the query, which may carry a secret.
  static void refuse_download(std::string_view url);
  // The program was started again: the running instance hears of it (set_second_start_handler).
  void report_second_start();
  // The user chose to quit (see set_quit_handler).
  void quit();

  // The command table a page bridge looks up; a backend that takes over builds its bridge
  // after share_registrations_of, so that it sees the table the core registered on.
  std::shared_ptr<const CommandTable> commands() const;

  // A backend that takes over from the deferred shell the core had until the backend could be
  // loaded (deferred_shell.h): from now on both hold the same commands and hooks.
  void share_registrations_of(WindowShell& deferred);

  virtual Status create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                                  std::function<void(TrayEvent)> on_icon) = 0;
  virtual Status open_impl(Opening what, std::string_view target) = 0;
  virtual void post_impl(std::function<void()> work) = 0;
  // Called once, for the first exit asked for.
  virtual void exit_impl(int code) = 0;

 private:
  CloseDecision decide_close(Window& window);

  struct Registrations;
  std::shared_ptr<Registrations> m_registrations;
  const std::thread::id m_main_thread;
  std::atomic<Window*> m_main_window{nullptr};
  std::atomic<bool> m_exit_claimed{false};
  std::atomic<bool> m_exit_code_set{false};
  std::atomic<int> m_exit_code{0};
  std::atomic<bool> m_ended{false};
};

}  // namespace tavoro::window

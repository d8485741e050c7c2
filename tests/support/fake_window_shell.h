// An in-memory WindowShell for the core's unit tests: the shared window policy over a backend
// that only records navigations, scripts, window operations, the tray and the exit code; failures can be configured per
// operation; page commands can be called through the real bridge (permission table included) with a chosen origin;
// posted work runs at once or waits in a queue. Thread-safe: any thread may call any method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "window/bridge.h"
#include "window/local_pages.h"
#include "window/window_shell.h"

namespace tavoro::window {

// Whether the window manager minimises a window when asked.
enum class MinimizeRequests { honoured, ignored };

struct FakeWindowState {
  bool visible = true;
  bool minimized = false;
  bool fullscreen = true;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label = "main");

  // Configuration. An operation named here fails with the text (until cleared); names are
  // the method names: "navigate", "evaluate_script", "show", "hide", "minimize",
  // "unminimize", "set_fullscreen", "set_focus", "details" (also every is_* query),
  // "current_url" (the last makes current_url answer nothing).
  void fail(std::string operation, std::string text);
  // Without a window manager a minimise request succeeds but the window stays up.
  void set_minimize_requests(MinimizeRequests requests);
  void set_current_url(std::optional<std::string> url);
  void set_state(FakeWindowState state);

  // What happened, in order. Navigations are recorded as the web view would load them
  // (loadable_url); an empty address never gets here. Window operations are recorded as "show", "hide", "minimize",
  // "unminimize", "fullscreen:true"/"fullscreen:false", "focus".
  std::vector<std::string> operations() const;
  std::vector<std::string> navigations() const;
  std::vector<std::string> scripts() const;
  void clear_records();

  bool visible() const;
  bool minimized() const;

 protected:
  std::optional<std::string> current_url_impl() override;
  Status navigate_impl(const std::string& url) override;
  Status evaluate_script_impl(std::string_view script) override;
  Status change_impl(WindowChange change) override;
  Result<WindowDetails> details_impl() override;

 private:
  std::optional<Error> failure(std::string_view operation) const;

  mutable std::mutex m_mutex;
  std::map<std::string, std::string, std::less<>> m_failures;
  std::optional<std::string> m_url;
  bool m_visible = true;
  bool m_minimized = false;
  bool m_fullscreen = true;
  bool m_focused = true;
  MinimizeRequests m_minimize_requests = MinimizeRequests::honoured;
  std::vector<std::string> m_operations;
  std::vector<std::string> m_navigations;
  std::vector<std::string> m_scripts;
};

enum class PostMode { immediate, queued };

class FakeWindowShell final : public WindowShell {
 public:
  // Creates the main window (label "main", showing the start page).
  explicit FakeWindowShell(PostMode post_mode = PostMode::immediate);

  FakeWindow& main_window();
  // Takes over from the deferred shell the core was given first, as the real toolkit does: from
  // now on both share the commands and hooks, and the page bridge serves this shell.
  void take_over_from(WindowShell& deferred);
  // Removes the main window (window("main") answers nullptr from then on).
  void remove_main_window();

  // Page calls through the bridge, as a page of this origin in the window "main" makes them.
  // call() waits (at most `timeout`) for the reply, also one sent from another thread.
  Result<Json> call(std::string_view command, const Json& arguments = Json::object(),
                    std::string_view origin = local_page_origin,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every command a page's call could reach a handler of: the core's and the built-in ones.
  std::vector<std::string> command_names() const;

  // The engine's events, through the shared window policy. navigation_allowed answers
  // whether the web view would load the navigation.
  bool navigation_allowed(std::string_view url, NavigationTarget target = NavigationTarget::main_frame,
                          NavigationKind kind = NavigationKind::ordinary);
  // The main frame of the main window failed to load `url`; true when the shell shows a page
  // of its own.
  bool fail_main_frame_load(std::string_view url, std::string_view error);
  // The main window's page process ended for `reason`.
  void end_web_process(std::string_view reason);
  // A close request of the main window, through the shared close rule: a close that proceeds
  // hides the window and ends the shell with 0.
  CloseDecision request_close();
  using WindowShell::report_second_start;
  // The user chose to quit from the notice that stands in for a web view that cannot be made.
  void quit_from_notice();
  void click_tray_item(std::string_view item_id);
  void tray_icon_event(TrayEvent event);

  // Configuration of the opener and the tray.
  void fail(std::string operation, std::string text);  // "open_url", "open_folder", "reveal_item", "create_tray"

  // Records.
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> opened_folders() const;
  std::vector<std::string> revealed_items() const;
  std::optional<TraySettings> tray() const;
  // exit_code(): the code given to exit(), as on every shell.
  // Waits until exit() was called, at most `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Queued mode: runs the posted work (also work posted while running); answers how many ran.
  int run_posted();

 protected:
  Status create_tray_impl(const TraySettings& settings, std::function<void(std::string_view item_id)> on_menu,
                          std::function<void(TrayEvent)> on_icon) override;
  Status open_impl(Opening what, std::string_view target) override;
  void post_impl(std::function<void()> work) override;
  void exit_impl(int code) override;

 private:
  std::optional<Error> failure(std::string_view operation) const;

  const PostMode m_post_mode;
  FakeWindow m_main;
  ShellBridgeHost m_bridge_host{*this};
  std::unique_ptr<Bridge> m_bridge;
  mutable std::mutex m_mutex;
  std::condition_variable m_exited;
  std::map<std::string, std::string, std::less<>> m_failures;
  std::optional<TraySettings> m_tray;
  std::function<void(std::string_view)> m_on_menu;
  std::function<void(TrayEvent)> m_on_icon;
  std::vector<std::string> m_opened_urls;
  std::vector<std::string> m_opened_folders;
  std::vector<std::string> m_revealed_items;
  std::deque<std::function<void()>> m_posted;
};

}  // namespace tavoro::window

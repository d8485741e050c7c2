// The window shell the core is given at once, before the window toolkit is loaded, so that
// start-up need not wait for the toolkit's libraries: it keeps the core's commands and hooks,
// answers for the main window at its first page, and holds what cannot be done yet (the
// tray, work for the main thread, an exit) until the toolkit's shell takes over. From then on
// it forwards every call to that shell, which shares its commands and hooks.
//
// Threads: as every window shell. Before the takeover, the main window's operations answer
// "the main window is not built yet" on the main thread and wait for the takeover on others.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "window/window_shell.h"

namespace tavoro::window {

class DeferredShell;

// Calls the operation on the toolkit's object once there is one, or answers why there is not.
template <class Target, class Answer, class... Parameters, class... Arguments>
Answer forward_to(Result<Target*> target, Answer (Target::*operation)(Parameters...), Arguments&&... arguments) {
  if (!target) return std::unexpected(target.error());
  return ((*target)->*operation)(std::forward<Arguments>(arguments)...);
}

class DeferredWindow final : public Window {
 public:
  DeferredWindow(DeferredShell& shell, std::string label, std::string first_page);
  // The page the toolkit's window loads first: the last navigation before the takeover.
  std::string first_page() const;

 protected:
  // Before the takeover the first page is where the window is and where a navigation goes.
  std::optional<std::string> current_url_impl() override;
  Status navigate_impl(const std::string& url) override;
  // Everything else waits for the toolkit's window (see target()).
  Status evaluate_script_impl(std::string_view script) override {
    return forward_to(target(), &Window::evaluate_script, script);
  }
  Result<WindowDetails> details_impl() override { return forward_to(target(), &Window::details); }
  Status change_impl(WindowChange change) override;

 private:
  friend class DeferredShell;
  // The toolkit's window, once it took over; otherwise the reason it cannot answer.
  Result<Window*> target();

  DeferredShell& m_shell;
  mutable std::mutex m_mutex;
  std::string m_first_page;
  Window* m_target = nullptr;
};

class DeferredShell final : public WindowShell {
 public:
  // Made on the main thread; `first_page` is the main window's first page.
  DeferredShell(std::string main_label, std::string first_page);

  DeferredWindow& main_window() { return m_main; }

  // Main thread, once: `backend` (which shares this shell's registrations) takes over; its
  // main window was built at `page_loaded`, the first page as it stood then. A navigation made
  // since is passed on, the tray asked for meanwhile is created, the work posted meanwhile
  // runs in order, and an exit asked for meanwhile is passed on. Its tray failure, now known,
  // is returned.
  Status take_over(WindowShell& backend, const std::string& page_loaded);

  // The shell ends without a takeover (the toolkit could not start): calls that wait for it
  // fail from now on.
  void end();

  // exit_code(): an exit asked for before the takeover, as on every shell.

 protected:
  Status create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                          std::function<void(TrayEvent)> on_icon) override;
  Status open_impl(Opening what, std::string_view target) override;
  void post_impl(std::function<void()> work) override;
  void exit_impl(int code) override;

 private:
  friend class DeferredWindow;
  struct TrayRequest {
    TraySettings settings;
    std::function<void(std::string_view)> on_menu;
    std::function<void(TrayEvent)> on_icon;
  };

  // The backend once it took over; on the main thread before that, the reason; on another
  // thread, waits for the takeover.
  Result<WindowShell*> backend();

  const std::thread::id m_main_thread;
  DeferredWindow m_main;
  mutable std::mutex m_mutex;
  std::condition_variable m_taken_over;
  WindowShell* m_backend = nullptr;
  bool m_ended = false;
  std::optional<TrayRequest> m_tray;
  std::vector<std::function<void()>> m_posted;
};

}  // namespace tavoro::window

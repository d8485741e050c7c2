// The deferred window shell until the toolkit's shell takes over (see deferred_shell.h).
#include "window/deferred_shell.h"

#include "window/tray_host.h"

namespace tavoro::window {

// --- the main window ---------------------------------------------------------------------

DeferredWindow::DeferredWindow(DeferredShell& shell, std::string label, std::string first_page)
    : Window(std::move(label)), m_shell(shell), m_first_page(std::move(first_page)) {}

// Locked because navigate_impl may rewrite the first page from any thread while the launch code or
// take_over reads it.
std::string DeferredWindow::first_page() const {
  std::lock_guard lock(m_mutex);
  return m_first_page;
}

// Once take_over has set m_target the first check answers without touching the shell. Otherwise
// backend() fails at once on the main thread, or blocks on another thread until take_over or
// end().
Result<Window*> DeferredWindow::target() {
  {
    std::lock_guard lock(m_mutex);
    if (m_target != nullptr) return m_target;
  }
  // The window's lock is released before this call, because take_over locks m_main.m_mutex to set
  // m_target while threads here are waiting.
  auto backend = m_shell.backend();
  if (!backend) return std::unexpected(backend.error());
  std::lock_guard lock(m_mutex);
  // The backend took over but had no window under the main label, so take_over stored null.
  if (m_target == nullptr) return fail("the main window is not built yet");
  return m_target;
}

// m_target is written only by take_over. The pointer is read under the lock and used after the
// lock is released.
std::optional<std::string> DeferredWindow::current_url_impl() {
  {
    std::lock_guard lock(m_mutex);
    if (m_target == nullptr) return m_first_page;
  }
  return m_target->current_url();
}

// Before the takeover a navigation only replaces the first page. Example: the first page is
// index.html, the toolkit loads index.html, then navigate(error.html) stores error.html; take_over
// sees it differs from page_loaded and navigates the built window there.
Status DeferredWindow::navigate_impl(const std::string& url) {
  {
    std::lock_guard lock(m_mutex);
    if (m_target == nullptr) {
      m_first_page = url;
      return {};
    }
  }
  return m_target->navigate(url);
}

// Waits for or fails through target() like the other forwarded operations, then maps each change
// onto the window's public method. Both fullscreen changes share one call with a flag.
Status DeferredWindow::change_impl(WindowChange change) {
  auto window = target();
  if (!window) return std::unexpected(window.error());
  switch (change) {
    case WindowChange::show:
      return (*window)->show();
    case WindowChange::hide:
      return (*window)->hide();
    case WindowChange::minimize:
      return (*window)->minimize();
    case WindowChange::unminimize:
      return (*window)->unminimize();
    case WindowChange::enter_fullscreen:
    case WindowChange::leave_fullscreen:
      return (*window)->set_fullscreen(change == WindowChange::enter_fullscreen);
    case WindowChange::focus:
      return (*window)->set_focus();
  }
  // Every named case returns, so this is reached only for a value outside them.
  return fail("unknown window change");
}

// --- the shell ---------------------------------------------------------------------------

DeferredShell::DeferredShell(std::string main_label, std::string first_page)
    : m_main_thread(std::this_thread::get_id()), m_main(*this, std::move(main_label), std::move(first_page)) {
  // Lets window(label) find m_main. m_main is declared before the mutex and is built before this
  // body runs.
  set_main_window(&m_main);
}

// The main thread never waits, since take_over runs on it and a wait there could not end.
Result<WindowShell*> DeferredShell::backend() {
  std::unique_lock lock(m_mutex);
  if (m_backend != nullptr) return m_backend;
  if (std::this_thread::get_id() == m_main_thread) return fail("the main window is not built yet");
  // The predicate also wakes on end(), so a waiter is not left blocked when the toolkit never
  // starts.
  m_taken_over.wait(lock, [this] { return m_backend != nullptr || m_ended; });
  if (m_backend == nullptr) return fail("the window shell has ended");
  return m_backend;
}

// All state is swapped under the shell's lock, with the window lock nested inside as in nowhere
// else. The tray, posted work and exit are then handled outside the lock, since post_impl and
// create_tray_impl take m_mutex themselves.
Status DeferredShell::take_over(WindowShell& backend, const std::string& page_loaded) {
  Window* target = backend.window(m_main.label());
  std::string first_page;
  std::optional<TrayRequest> tray;
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(m_mutex);
    {
      std::lock_guard window_lock(m_main.m_mutex);
      m_main.m_target = target;
      first_page = m_main.m_first_page;
    }
    m_backend = &backend;
    tray = std::move(m_tray);
    posted.swap(m_posted);
  }
  // Releases the threads blocked in backend(); they now see m_backend set.
  m_taken_over.notify_all();
  // A navigation that came while the toolkit built the window.
  if (target != nullptr && first_page != page_loaded) (void)target->navigate(first_page);
  Status tray_made;
  // The tray's host failure is known only now; it becomes take_over's result.
  if (tray) tray_made = backend.create_tray(tray->settings, std::move(tray->on_menu), std::move(tray->on_icon));
  for (auto& work : posted) backend.post(std::move(work));
  // exit_impl dropped an early exit, but exit_code() kept it, so it is passed on after the queued
  // work.
  if (auto code = exit_code()) backend.exit(*code);
  return tray_made;
}

// m_ended is set under the lock so that a waiter's predicate cannot miss it between its check and
// its wait.
void DeferredShell::end() {
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
  }
  end_loop();
  m_taken_over.notify_all();
}

// Before the takeover only one tray request is held, and reachability is checked at once so the
// caller still gets that failure.
Status DeferredShell::create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                                       std::function<void(TrayEvent)> on_icon) {
  {
    std::lock_guard lock(m_mutex);
    if (m_backend == nullptr) {
      // Known at once: a failure is reported where it is asked for. The icon is made when the
      // toolkit's shell takes over.
      if (auto reachable = tray_host_reachable(); !reachable) return reachable;
      if (m_tray) return fail("the tray icon exists already");
      m_tray = TrayRequest{settings, std::move(on_menu), std::move(on_icon)};
      return {};
    }
  }
  return m_backend->create_tray(settings, std::move(on_menu), std::move(on_icon));
}

// Fails on the main thread or waits elsewhere through backend(), like the window's operations.
Status DeferredShell::open_impl(Opening what, std::string_view target) {
  auto shell = backend();
  if (!shell) return std::unexpected(shell.error());
  switch (what) {
    case Opening::url:
      return (*shell)->open_url(target);
    case Opening::folder:
      return (*shell)->open_folder(target);
    case Opening::item:
      return (*shell)->reveal_item(target);
  }
  return fail("unknown thing to open");
}

// Checked and queued under one lock, so work posted while take_over swaps the queue is either in
// the swapped queue or sent to the backend, never dropped.
void DeferredShell::post_impl(std::function<void()> work) {
  {
    std::lock_guard lock(m_mutex);
    if (m_backend == nullptr) {
      m_posted.push_back(std::move(work));
      return;
    }
  }
  m_backend->post(std::move(work));
}

// Nothing is queued here: take_over reads exit_code() instead.
void DeferredShell::exit_impl(int code) {
  {
    std::lock_guard lock(m_mutex);
    // Passed on at the takeover.
    if (m_backend == nullptr) return;
  }
  m_backend->exit(code);
}

}  // namespace tavoro::window

// The stand-in window shell until the toolkit's shell takes over (see deferred_shell.h).
#include "window/deferred_shell.h"

namespace tavoro::window {

// --- the main window ---------------------------------------------------------------------

DeferredWindow::DeferredWindow(DeferredShell& shell, std::string label, std::string first_page)
    : m_shell(shell), m_label(std::move(label)), m_first_page(std::move(first_page)) {}

std::string DeferredWindow::first_page() const {
  std::lock_guard lock(m_mutex);
  return m_first_page;
}

Result<Window*> DeferredWindow::target() {
  {
    std::lock_guard lock(m_mutex);
    if (m_target != nullptr) return m_target;
  }
  auto backend = m_shell.backend();
  if (!backend) return std::unexpected(backend.error());
  std::lock_guard lock(m_mutex);
  if (m_target == nullptr) return fail("the main window is not built yet");
  return m_target;
}

std::optional<std::string> DeferredWindow::current_url_impl() {
  {
    std::lock_guard lock(m_mutex);
    if (m_target == nullptr) return m_first_page;
  }
  return m_target->current_url();
}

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

Status DeferredWindow::evaluate_script_impl(std::string_view script) {
  return forward_to(target(), &Window::evaluate_script, script);
}
Status DeferredWindow::show_impl() { return forward_to(target(), &Window::show); }
Status DeferredWindow::hide_impl() { return forward_to(target(), &Window::hide); }
Status DeferredWindow::minimize_impl() { return forward_to(target(), &Window::minimize); }
Status DeferredWindow::unminimize_impl() { return forward_to(target(), &Window::unminimize); }
Status DeferredWindow::set_fullscreen_impl(bool fullscreen) {
  return forward_to(target(), &Window::set_fullscreen, fullscreen);
}
Status DeferredWindow::set_focus_impl() { return forward_to(target(), &Window::set_focus); }
Result<bool> DeferredWindow::is_minimized_impl() { return forward_to(target(), &Window::is_minimized); }
Result<bool> DeferredWindow::is_fullscreen_impl() { return forward_to(target(), &Window::is_fullscreen); }
Result<bool> DeferredWindow::is_visible_impl() { return forward_to(target(), &Window::is_visible); }
Result<WindowDetails> DeferredWindow::details_impl() { return forward_to(target(), &Window::details); }

// --- the shell ---------------------------------------------------------------------------

DeferredShell::DeferredShell(std::string main_label, std::string first_page)
    : m_main_thread(std::this_thread::get_id()), m_main(*this, std::move(main_label), std::move(first_page)) {}

Result<WindowShell*> DeferredShell::backend() {
  std::unique_lock lock(m_mutex);
  if (m_backend != nullptr) return m_backend;
  if (std::this_thread::get_id() == m_main_thread) return fail("the main window is not built yet");
  m_taken_over.wait(lock, [this] { return m_backend != nullptr || m_ended; });
  if (m_backend == nullptr) return fail("the window shell has ended");
  return m_backend;
}

Status DeferredShell::take_over(WindowShell& backend, const std::string& page_loaded) {
  Window* target = backend.window(m_main.label());
  std::string first_page;
  std::optional<TrayRequest> tray;
  std::vector<std::function<void()>> posted;
  std::optional<int> exit_code;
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
    exit_code = m_exit_code;
  }
  m_taken_over.notify_all();
  // A navigation that came while the toolkit built the window.
  if (target != nullptr && first_page != page_loaded) (void)target->navigate(first_page);
  Status tray_made;
  if (tray) tray_made = backend.create_tray(tray->settings, std::move(tray->on_menu), std::move(tray->on_icon));
  for (auto& work : posted) backend.post(std::move(work));
  if (exit_code) backend.exit(*exit_code);
  return tray_made;
}

void DeferredShell::end() {
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
  }
  m_taken_over.notify_all();
}

std::optional<int> DeferredShell::exit_code() const {
  std::lock_guard lock(m_mutex);
  return m_exit_code;
}

Window* DeferredShell::window_impl(std::string_view label) { return label == m_main.label() ? &m_main : nullptr; }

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

Status DeferredShell::open_url_impl(std::string_view url) { return forward_to(backend(), &WindowShell::open_url, url); }

Status DeferredShell::open_folder_impl(std::string_view path) {
  return forward_to(backend(), &WindowShell::open_folder, path);
}

Status DeferredShell::reveal_item_impl(std::string_view path) {
  return forward_to(backend(), &WindowShell::reveal_item, path);
}

void DeferredShell::post_impl(std::function<void()> work) {
  {
    std::lock_guard lock(m_mutex);
    if (m_backend == nullptr) {
      if (!m_ended) m_posted.push_back(std::move(work));
      return;
    }
  }
  m_backend->post(std::move(work));
}

void DeferredShell::exit_impl(int code) {
  {
    std::lock_guard lock(m_mutex);
    if (m_backend == nullptr) {
      if (!m_exit_code) m_exit_code = code;
      return;
    }
  }
  m_backend->exit(code);
}

}  // namespace tavoro::window

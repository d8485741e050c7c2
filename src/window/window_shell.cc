// The window policy every backend shares: the hooks with their lock and defaults, the
// address rules of navigate and the handling of new-window requests.
#include "window/window_shell.h"

#include <mutex>

#include "common/url.h"
#include "window/command_table.h"
#include "window/local_pages.h"

namespace tavoro::window {

std::string loadable_url(std::string_view url) {
  url::Reference parts = url::split(url);
  if (!parts.scheme || !parts.authority) return std::string(url);
  const url::SchemeAndHost origin = url::scheme_and_host(url);
  // Only the bare host: a port or user names some other server.
  const bool bare_host = parts.authority->find_first_of("@:") == std::string::npos;
  if ((origin.scheme != "http" && origin.scheme != "https") || origin.host != page_host || !bare_host) {
    return std::string(url);
  }
  parts.scheme = std::string(page_scheme);
  parts.authority = std::string(page_host);
  return url::join(parts);
}

Status Window::navigate(std::string_view url) {
  if (url.empty()) return fail("cannot navigate to an empty address");
  return navigate_impl(loadable_url(url));
}

// The commands and hooks, shared by a shell and the backend that takes over from it.
struct WindowShell::Registrations {
  std::shared_ptr<CommandTable> commands = std::make_shared<CommandTable>();
  std::mutex mutex;
  NavigationGuard guard;
  std::function<CloseDecision(Window&)> close_handler;
  std::function<void()> second_instance_handler;
  HistoryGuard history_guard;
  LoadFailureHandler load_failure_handler;
  WebProcessHandler web_process_handler;
};

WindowShell::WindowShell() : m_registrations(std::make_shared<Registrations>()) {}

WindowShell::~WindowShell() = default;

void WindowShell::share_registrations_of(WindowShell& stand_in) { m_registrations = stand_in.m_registrations; }

std::shared_ptr<const CommandTable> WindowShell::commands() const { return m_registrations->commands; }

void WindowShell::register_command(std::string name, CommandHandler handler) {
  m_registrations->commands->add(std::move(name), std::move(handler));
}

void WindowShell::set_navigation_guard(NavigationGuard guard) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->guard = std::move(guard);
}

void WindowShell::set_close_handler(std::function<CloseDecision(Window&)> handler) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->close_handler = std::move(handler);
}

void WindowShell::set_second_instance_handler(std::function<void()> handler) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->second_instance_handler = std::move(handler);
}

void WindowShell::set_history_guard(HistoryGuard guard) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->history_guard = std::move(guard);
}

void WindowShell::set_load_failure_handler(LoadFailureHandler handler) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->load_failure_handler = std::move(handler);
}

void WindowShell::set_web_process_handler(WebProcessHandler handler) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->web_process_handler = std::move(handler);
}

// The hooks are copied out of the lock before they run: a hook may set hooks itself.
bool WindowShell::decide_navigation(std::string_view url, NavigationTarget target, NavigationKind kind) {
  NavigationGuard guard;
  HistoryGuard history_guard;
  {
    std::lock_guard lock(m_registrations->mutex);
    guard = m_registrations->guard;
    if (kind == NavigationKind::history) history_guard = m_registrations->history_guard;
  }
  const bool allowed = (!guard || guard(url, target)) && (!history_guard || history_guard(url));
  // The shell has one window: a page's request for a new one is never granted.
  return allowed && target != NavigationTarget::new_window;
}

CloseDecision WindowShell::decide_close(Window& window) {
  std::function<CloseDecision(Window&)> handler;
  {
    std::lock_guard lock(m_registrations->mutex);
    handler = m_registrations->close_handler;
  }
  return handler ? handler(window) : CloseDecision::proceed;
}

bool WindowShell::decide_load_failure(Window& window, std::string_view url, std::string_view error) {
  LoadFailureHandler handler;
  {
    std::lock_guard lock(m_registrations->mutex);
    handler = m_registrations->load_failure_handler;
  }
  return handler && handler(window, url, error);
}

void WindowShell::report_web_process_end(Window& window, std::string_view reason) {
  WebProcessHandler handler;
  {
    std::lock_guard lock(m_registrations->mutex);
    handler = m_registrations->web_process_handler;
  }
  if (handler) handler(window, reason);
}

void WindowShell::hand_over() {
  std::function<void()> handler;
  {
    std::lock_guard lock(m_registrations->mutex);
    handler = m_registrations->second_instance_handler;
  }
  if (handler) handler();
}

}  // namespace tavoro::window

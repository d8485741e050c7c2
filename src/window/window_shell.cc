// The window policy every backend shares: the hooks with their lock and defaults, the
// address rules of navigate, new-window requests, the first exit code and the end of the loop,
// the close that proceeds, the show at start and the opener's fallback.
#include "window/window_shell.h"

#include <mutex>

#include "common/log.h"
#include "config/app_config.h"
#include "platform/reveal.h"
#include "window/command_table.h"
#include "window/local_pages.h"

namespace tavoro::window {

namespace {

template <class Field>
Result<bool> detail(Result<WindowDetails> details, Field field) {
  if (!details) return std::unexpected(details.error());
  return field(*details);
}

}  // namespace

Status Window::navigate(std::string_view url) {
  if (url.empty()) return fail("cannot navigate to an empty address");
  return navigate_impl(loadable_url(url));
}

Result<bool> Window::is_minimized() {
  return detail(details_impl(), [](const WindowDetails& d) { return d.minimized; });
}

Result<bool> Window::is_fullscreen() {
  return detail(details_impl(), [](const WindowDetails& d) { return d.fullscreen; });
}

Result<bool> Window::is_visible() {
  return detail(details_impl(), [](const WindowDetails& d) { return d.visible; });
}

std::optional<double> pinned_zoom() {
  if (config::main_window.zoom_hotkeys) return std::nullopt;
  return 1.0;
}

// The commands and hooks, shared by a shell and the backend that takes over from it.
struct WindowShell::Registrations {
  std::shared_ptr<CommandTable> commands = std::make_shared<CommandTable>();
  std::mutex mutex;
  NavigationGuard guard;
  std::function<CloseDecision(Window&)> close_handler;
  std::function<void()> second_start_handler;
  std::function<void()> quit_handler;
  HistoryGuard history_guard;
  LoadFailureHandler load_failure_handler;
  WebProcessHandler web_process_handler;
  std::atomic<std::uint16_t> till_port{0};  // 0: none yet
};

WindowShell::WindowShell()
    : m_registrations(std::make_shared<Registrations>()), m_main_thread(std::this_thread::get_id()) {}

WindowShell::~WindowShell() = default;

Window* WindowShell::window(std::string_view label) {
  Window* main = m_main_window.load();
  return main != nullptr && main->label() == label ? main : nullptr;
}

Status WindowShell::reveal_item(std::string_view path) {
  // The page chose the path: no share, device or quote reaches the file manager, and without a
  // file manager that selects the item only the folder holding it is opened, never the item
  // itself nor a file standing where its folder should be.
  if (auto allowed = platform::check_reveal_path(path, platform::own_path_style); !allowed) return allowed;
  if (open_impl(Opening::item, path)) return {};
  const auto folder = platform::folder_to_reveal(path);
  if (!folder) return std::unexpected(folder.error());
  return open_folder(*folder);
}

void WindowShell::post(std::function<void()> work) {
  if (ended()) return;
  post_impl(std::move(work));
}

void WindowShell::exit(int code) {
  if (m_exit_claimed.exchange(true)) return;
  m_exit_code = code;
  m_exit_code_set = true;
  exit_impl(code);
}

std::optional<int> WindowShell::exit_code() const {
  if (!m_exit_code_set.load()) return std::nullopt;
  return m_exit_code.load();
}

void WindowShell::refuse_page_close() {
  log::warn(log::target::window, "refused the page's request to close the window");
}

void WindowShell::refuse_download(std::string_view url) {
  log::warn(log::target::window, "refused a download from {}", url.substr(0, url.find_first_of("?#")));
}

void WindowShell::show_at_start(Window& window) {
  if (!config::main_window.visible || exit_requested()) return;
  (void)window.show();
  if (config::main_window.focus) (void)window.set_focus();
}

CloseDecision WindowShell::report_close_request(Window& window) {
  const CloseDecision decision = decide_close(window);
  if (decision == CloseDecision::proceed) {
    // The window stays alive until the loop ends (other threads may still ask about it);
    // closing the only window ends the program unless the handler already chose the code.
    (void)window.hide();
    exit(0);
  }
  return decision;
}

void WindowShell::share_registrations_of(WindowShell& deferred) { m_registrations = deferred.m_registrations; }

std::shared_ptr<const CommandTable> WindowShell::commands() const { return m_registrations->commands; }

void WindowShell::register_command(std::string name, CommandHandler handler) {
  m_registrations->commands->add(std::move(name), std::move(handler));
}

void WindowShell::set_navigation_guard(NavigationGuard guard) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->guard = std::move(guard);
}

void WindowShell::grant_till_port(std::uint16_t port) { m_registrations->till_port = port; }

std::optional<std::uint16_t> WindowShell::granted_till_port() const {
  const std::uint16_t port = m_registrations->till_port.load();
  if (port == 0) return std::nullopt;
  return port;
}

void WindowShell::set_close_handler(std::function<CloseDecision(Window&)> handler) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->close_handler = std::move(handler);
}

void WindowShell::set_second_start_handler(std::function<void()> handler) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->second_start_handler = std::move(handler);
}

void WindowShell::set_quit_handler(std::function<void()> handler) {
  std::lock_guard lock(m_registrations->mutex);
  m_registrations->quit_handler = std::move(handler);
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

void WindowShell::report_second_start() {
  std::function<void()> handler;
  {
    std::lock_guard lock(m_registrations->mutex);
    handler = m_registrations->second_start_handler;
  }
  if (handler) handler();
}

void WindowShell::quit() {
  std::function<void()> handler;
  {
    std::lock_guard lock(m_registrations->mutex);
    handler = m_registrations->quit_handler;
  }
  if (handler) {
    handler();
  } else {
    exit(0);
  }
}

}  // namespace tavoro::window

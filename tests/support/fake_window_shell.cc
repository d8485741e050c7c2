// The in-memory WindowShell of the core's unit tests.
#include "tests/support/fake_window_shell.h"

#include <algorithm>
#include <future>
#include <utility>

namespace tavoro::window {

// current_url answers the start page until a navigation or set_current_url changes it.
FakeWindow::FakeWindow(std::string label) : Window(std::move(label)), m_url(std::string(start_page_url)) {}

// Callers hold m_mutex. A configured failure stays until fail() replaces its text;
// insert_or_assign keeps only the latest text per name.
std::optional<Error> FakeWindow::failure(std::string_view operation) const {
  auto it = m_failures.find(operation);
  if (it == m_failures.end()) return std::nullopt;
  return Error{it->second};
}

std::optional<std::string> FakeWindow::current_url_impl() {
  std::lock_guard lock(m_mutex);
  // A configured "current_url" failure yields no address rather than an error.
  if (failure("current_url")) return std::nullopt;
  return m_url;
}

Status FakeWindow::navigate_impl(const std::string& url) {
  std::lock_guard lock(m_mutex);
  // A failing navigate records nothing and leaves the address unchanged.
  if (auto error = failure("navigate")) return std::unexpected(*error);
  m_navigations.push_back(url);
  m_url = url;
  return {};
}

Status FakeWindow::evaluate_script_impl(std::string_view script) {
  std::lock_guard lock(m_mutex);
  if (auto error = failure("evaluate_script")) return std::unexpected(*error);
  m_scripts.emplace_back(script);
  return {};
}

// Each change maps to the name a test gives fail(); both fullscreen changes share
// "set_fullscreen", so one configured failure blocks both entering and leaving.
Status FakeWindow::change_impl(WindowChange change) {
  static constexpr std::pair<WindowChange, std::string_view> names[] = {
      {WindowChange::show, "show"},         {WindowChange::hide, "hide"},
      {WindowChange::minimize, "minimize"}, {WindowChange::unminimize, "unminimize"},
      {WindowChange::focus, "set_focus"},   {WindowChange::enter_fullscreen, "set_fullscreen"},
      {WindowChange::leave_fullscreen, "set_fullscreen"},
  };
  // Every change handled below has an entry in the table; the lookup needs no lock because the
  // table is constant.
  const std::string_view name = std::ranges::find(names, change, &std::pair<WindowChange, std::string_view>::first)->second;
  std::lock_guard lock(m_mutex);
  if (auto error = failure(name)) return std::unexpected(*error);
  switch (change) {
    case WindowChange::show:
      m_operations.emplace_back("show");
      m_visible = true;
      break;
    // Hiding also takes away focus.
    case WindowChange::hide:
      m_operations.emplace_back("hide");
      m_visible = false;
      m_focused = false;
      break;
    case WindowChange::minimize:
      // The request is recorded even when ignored, so operations() shows it while minimized()
      // stays false.
      m_operations.emplace_back("minimize");
      if (m_minimize_requests == MinimizeRequests::honoured) {
        m_minimized = true;
        m_focused = false;
      }
      break;
    case WindowChange::unminimize:
      m_operations.emplace_back("unminimize");
      m_minimized = false;
      break;
    case WindowChange::enter_fullscreen:
    case WindowChange::leave_fullscreen:
      m_fullscreen = change == WindowChange::enter_fullscreen;
      // Recorded after the flag is set, so the text gives the new state.
      m_operations.emplace_back(m_fullscreen ? "fullscreen:true" : "fullscreen:false");
      break;
    case WindowChange::focus:
      m_operations.emplace_back("focus");
      m_focused = true;
      break;
  }
  return {};
}

// The title and both sizes are fixed; only the four flags follow the recorded state.
Result<WindowDetails> FakeWindow::details_impl() {
  std::lock_guard lock(m_mutex);
  if (auto error = failure("details")) return std::unexpected(*error);
  WindowDetails details;
  details.title = "Tavoro POS";
  details.visible = m_visible;
  details.minimized = m_minimized;
  details.fullscreen = m_fullscreen;
  details.focused = m_focused;
  details.inner_size = details.outer_size = WindowSize{1280, 800};
  return details;
}

void FakeWindow::fail(std::string operation, std::string text) {
  std::lock_guard lock(m_mutex);
  m_failures.insert_or_assign(std::move(operation), std::move(text));
}

void FakeWindow::set_minimize_requests(MinimizeRequests requests) {
  std::lock_guard lock(m_mutex);
  m_minimize_requests = requests;
}

void FakeWindow::set_current_url(std::optional<std::string> url) {
  std::lock_guard lock(m_mutex);
  m_url = std::move(url);
}

// Focus is left as it was; only the three given flags change.
void FakeWindow::set_state(FakeWindowState state) {
  std::lock_guard lock(m_mutex);
  m_visible = state.visible;
  m_minimized = state.minimized;
  m_fullscreen = state.fullscreen;
}

std::vector<std::string> FakeWindow::operations() const {
  std::lock_guard lock(m_mutex);
  return m_operations;
}

std::vector<std::string> FakeWindow::navigations() const {
  std::lock_guard lock(m_mutex);
  return m_navigations;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(m_mutex);
  return m_scripts;
}

// Only the records are cleared; state, address and configured failures stay.
void FakeWindow::clear_records() {
  std::lock_guard lock(m_mutex);
  m_operations.clear();
  m_navigations.clear();
  m_scripts.clear();
}

bool FakeWindow::visible() const {
  std::lock_guard lock(m_mutex);
  return m_visible;
}

bool FakeWindow::minimized() const {
  std::lock_guard lock(m_mutex);
  return m_minimized;
}

// m_main is declared before m_bridge_host and m_bridge, so the window exists before the bridge is
// built; set_main_window then makes it what window("main") answers.
FakeWindowShell::FakeWindowShell(PostMode post_mode)
    : m_post_mode(post_mode), m_main("main"), m_bridge(std::make_unique<Bridge>(commands(), m_bridge_host)) {
  set_main_window(&m_main);
}

// The bridge is rebuilt after sharing, so it serves the shared commands; the old bridge is
// destroyed here.
void FakeWindowShell::take_over_from(WindowShell& deferred) {
  share_registrations_of(deferred);
  m_bridge = std::make_unique<Bridge>(commands(), m_bridge_host);
}

std::optional<Error> FakeWindowShell::failure(std::string_view operation) const {
  auto it = m_failures.find(operation);
  if (it == m_failures.end()) return std::nullopt;
  return Error{it->second};
}

Status FakeWindowShell::create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                                         std::function<void(TrayEvent)> on_icon) {
  std::lock_guard lock(m_mutex);
  if (auto error = failure("create_tray")) return std::unexpected(*error);
  m_tray = settings;
  m_on_menu = std::move(on_menu);
  m_on_icon = std::move(on_icon);
  return {};
}

Status FakeWindowShell::open_impl(Opening what, std::string_view target) {
  // Indexed by the Opening value, so the order of these names must follow the order of the
  // enumerators.
  static constexpr std::string_view names[] = {"open_url", "open_folder", "reveal_item"};
  std::lock_guard lock(m_mutex);
  if (auto error = failure(names[static_cast<int>(what)])) return std::unexpected(*error);
  // Any value that is neither url nor folder is recorded as a revealed item.
  auto& record = what == Opening::url ? m_opened_urls : what == Opening::folder ? m_opened_folders : m_revealed_items;
  record.emplace_back(target);
  return {};
}

// Immediate mode runs the work on the caller's thread without the lock, so work that posts more
// runs nested; queued mode keeps it for run_posted.
void FakeWindowShell::post_impl(std::function<void()> work) {
  if (m_post_mode == PostMode::immediate) {
    work();
    return;
  }
  std::lock_guard lock(m_mutex);
  m_posted.push_back(std::move(work));
}

// The code is not stored here; this only wakes wait_for_exit, which reads it through exit_code().
void FakeWindowShell::exit_impl(int) {
  std::lock_guard lock(m_mutex);
  m_exited.notify_all();
}

FakeWindow& FakeWindowShell::main_window() { return m_main; }

void FakeWindowShell::remove_main_window() { set_main_window(nullptr); }

Result<Json> FakeWindowShell::call(std::string_view command, const Json& arguments, std::string_view origin,
                                   std::chrono::milliseconds timeout) {
  // The promise is shared with the callback, so a reply that comes after a timeout still sets a
  // live promise instead of a destroyed one.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  m_bridge->dispatch(CallContext{window("main"), std::string(origin)}, command, arguments.dump(),
                     [promise](Result<Json> result) { promise->set_value(std::move(result)); });
  // With the default of 5 seconds, a handler that never replies makes call() return this error
  // after about 5 seconds.
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return tavoro::fail("command " + std::string(command) + " gave no answer in time");
  }
  return answer.get();
}

std::vector<std::string> FakeWindowShell::command_names() const { return m_bridge->command_names(); }

bool FakeWindowShell::navigation_allowed(std::string_view url, NavigationTarget target, NavigationKind kind) {
  return decide_navigation(url, target, kind);
}

bool FakeWindowShell::fail_main_frame_load(std::string_view url, std::string_view error) {
  return decide_load_failure(m_main, url, error);
}

void FakeWindowShell::end_web_process(std::string_view reason) { report_web_process_end(m_main, reason); }

CloseDecision FakeWindowShell::request_close() { return report_close_request(m_main); }

void FakeWindowShell::quit_from_notice() { quit(); }

void FakeWindowShell::click_tray_item(std::string_view item_id) {
  // The handler is copied under the lock and called outside it, so a handler that calls back into
  // the shell does not block on m_mutex.
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(m_mutex);
    handler = m_on_menu;
  }
  if (handler) handler(item_id);
}

void FakeWindowShell::tray_icon_event(TrayEvent event) {
  std::function<void(TrayEvent)> handler;
  {
    std::lock_guard lock(m_mutex);
    handler = m_on_icon;
  }
  if (handler) handler(event);
}

void FakeWindowShell::fail(std::string operation, std::string text) {
  std::lock_guard lock(m_mutex);
  m_failures.insert_or_assign(std::move(operation), std::move(text));
}

std::vector<std::string> FakeWindowShell::opened_urls() const {
  std::lock_guard lock(m_mutex);
  return m_opened_urls;
}

std::vector<std::string> FakeWindowShell::opened_folders() const {
  std::lock_guard lock(m_mutex);
  return m_opened_folders;
}

std::vector<std::string> FakeWindowShell::revealed_items() const {
  std::lock_guard lock(m_mutex);
  return m_revealed_items;
}

std::optional<TraySettings> FakeWindowShell::tray() const {
  std::lock_guard lock(m_mutex);
  return m_tray;
}

// The predicate covers an exit() that came before the wait and spurious wakeups; when time runs
// out the answer is empty.
std::optional<int> FakeWindowShell::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  m_exited.wait_for(lock, timeout, [this] { return exit_code().has_value(); });
  return exit_code();
}

// Each item is taken under the lock and run outside it, so work may post more, which this loop
// also runs. Example: two posted items, the first posting one more, gives 3.
int FakeWindowShell::run_posted() {
  int ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(m_mutex);
      if (m_posted.empty()) return ran;
      work = std::move(m_posted.front());
      m_posted.pop_front();
    }
    work();
    ++ran;
  }
}

}  // namespace tavoro::window

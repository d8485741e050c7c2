// The WebView2 backend of the window shell: the loop and its messages window (posted work, the
// tray, a second start), the window operations carried over to the main thread and done on the
// Win32 window (win_main_window.h), the web view's life (made, configured, made again, the
// notice when it cannot be), and the engine's events. Everything the engine reports goes to the
// shared window policy (window_shell.h) exactly as the GTK backend hands it on: navigations of
// the main frame, of frames and new-window requests to decide_navigation, failed loads and ended
// processes to the recovery hooks, the close request to the close rule, a second start to
// hand_over; the page's calls, requests to the bridge's scheme, to the bridge. All of it runs on the main
// thread, whose message loop also pumps the web view's callbacks.
#include "window/webview2_shell.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/url.h"
#include "config/app_config.h"
#include "platform/paths.h"
#include "platform/win_support.h"
#include "window/bridge.h"
#include "window/context_menu.h"
#include "window/deferred_shell.h"
#include "window/local_pages.h"
#include "window/notify_icon.h"
#include "window/single_instance.h"
#include "window/webview2_notice.h"
#include "window/webview2_policy.h"
#include "window/win_main_window.h"
#include "window/win_window.h"

namespace tavoro::window {
namespace {

using com::ComPtr;
using platform::win::to_utf8;
using platform::win::to_wide;

constexpr UINT run_posted_message = WM_APP + 2;
constexpr UINT hand_over_message = WM_APP + 3;
constexpr UINT_PTR retry_timer = 1;
// Pauses before making the web view again after a failure, about 30 s in all: a browser process
// of the program before a self-update may still hold the engine's data folder
// (ERROR_INVALID_STATE) until it ends.
constexpr UINT retry_pauses_ms[] = {500, 1000, 2000, 4000, 8000, 15000};
constexpr wchar_t messages_class[] = L"TavoroPosMessages";

// An older runtime lacks an interface the till can do without: said once per web view, with
// what is then not available.
void log_missing(std::string_view interface_name, std::string_view consequence) {
  log::warn(log::target::window, "the WebView2 runtime lacks {}: {}", interface_name, consequence);
}

// A text the engine hands over through an out parameter, as UTF-8.
template <class Source, class Getter>
std::string engine_text(Source* source, Getter getter) {
  LPWSTR text = nullptr;
  (source->*getter)(&text);
  return to_utf8(com::take_text(text));
}

// The engine's context-menu entries that lead away from the till; the editing entries of text
// fields (cut, copy, paste, select all, spelling...) stay.
constexpr std::wstring_view leading_away[] = {L"back",
                                              L"forward",
                                              L"reload",
                                              L"saveAs",
                                              L"print",
                                              L"createQrCode",
                                              L"share",
                                              L"inspectElement",
                                              L"openLinkInNewWindow",
                                              L"saveLinkAs",
                                              L"copyLinkLocation",
                                              L"saveImageAs",
                                              L"openImageInNewWindow",
                                              L"webCapture",
                                              L"saveMediaAs",
                                              L"openMediaInNewWindow",
                                              L"other"};

class WebView2Shell;

// The backend's main window as the core reaches it (through the deferred shell's): each operation
// carried over to the main thread, where the shell does it with its Win32 window and web view.
class WebView2MainWindow final : public Window {
 public:
  explicit WebView2MainWindow(WebView2Shell& shell)
      : Window(std::string(config::main_window.label)), m_shell(shell) {}

 protected:
  // The window itself.
  Status change_impl(WindowChange change) override;
  Result<WindowDetails> details_impl() override;
  // The web view's page.
  std::optional<std::string> current_url_impl() override;
  Status navigate_impl(const std::string& url) override;
  Status evaluate_script_impl(std::string_view script) override;

 private:
  WebView2Shell& m_shell;
};

class WebView2Shell final : public WindowShell {
 public:
  WebView2Shell(InstanceSlot slot, DeferredShell& deferred, WebViewEnvironmentFactory environment, SteadyNow now)
      : m_slot(std::move(slot)),
        m_public_main(&deferred.main_window()),
        m_environment_factory(std::move(environment)),
        m_now(std::move(now)),
        m_main(*this) {
    share_registrations_of(deferred);
    set_main_window(&m_main);
    m_bridge = std::make_unique<Bridge>(commands(), m_bridge_host);
  }

  // Main thread, once, before the loop: the windows, and the web view on its way at `first_page`.
  Status create_windows(const std::string& first_page);
  int run_loop();

  using WindowShell::on_main;

  // Main thread, for the main window's operations.
  std::optional<std::string> url();
  Status load(const std::string& url);
  Status run_script(std::string_view script);
  Status change(WindowChange change);
  WindowDetails read_details() const;

 protected:
  Status create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                          std::function<void(TrayEvent)> on_icon) override;
  Status open_impl(Opening what, std::string_view target) override;
  void post_impl(std::function<void()> work) override;
  // Wakes the loop, which sees the request.
  void exit_impl(int) override { ::PostMessageW(m_messages, WM_NULL, 0, 0); }

 private:
  static LRESULT CALLBACK messages_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_posted();
  // A thread of the system's pool waits for the next start and posts it to the messages window,
  // whose messages are served also while a menu's own loop runs (the tray's menu).
  void watch_for_hand_over();

  // The window the user sees as the program: the notice when there is no web view.
  HWND shown_hwnd() const { return m_notice != nullptr ? m_notice : m_window.hwnd(); }
  void fit_web_view();
  // The window's messages that concern the web view inside it.
  void on_window_resized(bool restored);
  void on_window_moved();
  void focus_web_view();
  // The engine paints and runs timers only while its page can be seen.
  void update_web_view_visibility();

  void create_web_view();
  // Closes the web view and makes a new one at the address it showed.
  void rebuild_web_view();
  void on_script_added(HRESULT result);
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void configure_view();
  // Making the web view failed: tried again a few times, then the notice says why.
  void web_view_unavailable(HRESULT result);
  // The notice stands in for the main window, saying why.
  void show_notice(const std::wstring& text);
  void try_web_view_again();

  // The engine's events.
  void on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* arguments);
  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* arguments);
  void on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* arguments);
  void on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* arguments);
  void on_content_loading(ICoreWebView2ContentLoadingEventArgs* arguments);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* arguments);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* arguments);
  void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* arguments);
  void on_window_close_requested(IUnknown* arguments);
  void on_context_menu_requested(ICoreWebView2ContextMenuRequestedEventArgs* arguments);
  void on_zoom_factor_changed(IUnknown* arguments);
  void on_download_starting(ICoreWebView2DownloadStartingEventArgs* arguments);
  void on_accelerator_key_pressed(ICoreWebView2AcceleratorKeyPressedEventArgs* arguments);
  // A page's call, from the main frame or any frame: a request to the bridge's scheme, answered
  // through its deferral on the main thread.
  void receive_call(ICoreWebView2WebResourceRequestedEventArgs* arguments, ICoreWebView2WebResourceRequest* request);

  InstanceSlot m_slot;
  // The main window as the core knows it, handed to its hooks and commands.
  Window* const m_public_main;
  WebViewEnvironmentFactory m_environment_factory;
  const SteadyNow m_now;
  WebView2MainWindow m_main;
  // The built-in commands act on this shell, the live one.
  ShellBridgeHost m_bridge_host{*this};
  std::unique_ptr<Bridge> m_bridge;

  Win32MainWindow m_window{{.resized = [this](bool restored) { on_window_resized(restored); },
                            .moved = [this] { on_window_moved(); },
                            .activated = [this] { focus_web_view(); },
                            .close_requested = [this] { (void)report_close_request(*m_public_main); }}};
  HWND m_messages = nullptr;
  HANDLE m_hand_over_wait = nullptr;
  HWND m_notice = nullptr;
  // Failed attempts to make the web view in a row.
  std::size_t m_failed_attempts = 0;
  std::unique_ptr<NotifyIcon> m_tray;
  // Where the view is or is going: the last address asked for until the view has one.
  std::string m_address;
  // The main frame's navigation under way, for the failure report: only its completion counts.
  std::string m_loading_address;
  std::optional<UINT64> m_loading_navigation;
  // The bridge script is in place for every new document: until then nothing is loaded.
  bool m_script_ready = false;
  UnresponsiveWatch m_unresponsive;
  bool m_told_of_missing_navigation_kind = false;
  // The engine's own error page for a failed load the shell shows a page of its own for is kept
  // out of sight until the next document comes.
  bool m_engine_error_hidden = false;
  std::wstring m_user_data_folder;

  ComPtr<ICoreWebView2Environment> m_environment;
  ComPtr<ICoreWebView2Controller> m_controller;
  ComPtr<ICoreWebView2> m_view;

  std::mutex m_posted_mutex;
  std::deque<std::function<void()>> m_posted;
};

// An engine event handler of the SDK's kind that calls a method of the shell.
template <class Handler, class Arguments>
ComPtr<Handler> to_method(WebView2Shell* shell, void (WebView2Shell::*method)(Arguments*)) {
  return com::handler<Handler>([shell, method](auto*, Arguments* arguments) {
    (shell->*method)(arguments);
    return S_OK;
  });
}

// --- the window --------------------------------------------------------------------------

std::optional<std::string> WebView2MainWindow::current_url_impl() {
  auto url = m_shell.on_main<std::optional<std::string>>(
      [this]() -> Result<std::optional<std::string>> { return m_shell.url(); });
  return url ? *url : std::nullopt;
}

Status WebView2MainWindow::navigate_impl(const std::string& url) {
  return m_shell.on_main<void>([this, &url]() -> Status { return m_shell.load(url); });
}

Status WebView2MainWindow::evaluate_script_impl(std::string_view script) {
  return m_shell.on_main<void>([this, script]() -> Status { return m_shell.run_script(script); });
}

Status WebView2MainWindow::change_impl(WindowChange change) {
  return m_shell.on_main<void>([this, change]() -> Status { return m_shell.change(change); });
}

Result<WindowDetails> WebView2MainWindow::details_impl() {
  return m_shell.on_main<WindowDetails>([this]() -> Result<WindowDetails> { return m_shell.read_details(); });
}

// --- the shell: windows and loop -----------------------------------------------------------

Status WebView2Shell::create_windows(const std::string& first_page) {
  if (auto made = m_window.create(); !made) return made;
  if (!register_window_class(messages_class, messages_procedure, nullptr, nullptr)) {
    return platform::win::fail_last_error("could not register the window classes");
  }
  // A hidden top-level window (not a message-only one, which can never be in the foreground, as
  // the tray's menu needs its owner to be) receives posted work and the tray's events.
  m_messages = ::CreateWindowExW(WS_EX_TOOLWINDOW, messages_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 ::GetModuleHandleW(nullptr), this);
  if (m_messages == nullptr) return platform::win::fail_last_error("could not create the window");
  m_tray = std::make_unique<NotifyIcon>(m_messages);
  m_address = first_page;
  // The engine's profile and caches belong to this computer: with a roaming profile or a
  // redirected folder they would otherwise sit on a network share.
  if (auto root = platform::local_data_root()) {
    m_user_data_folder = (*root / std::string(config::identifier) / "WebView2").native();
  }
  create_web_view();
  return {};
}

void WebView2Shell::watch_for_hand_over() {
  const auto hand_over_event = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(m_slot.listen_fd()));
  ::RegisterWaitForSingleObject(
      &m_hand_over_wait, hand_over_event,
      [](void* messages, BOOLEAN) { ::PostMessageW(static_cast<HWND>(messages), hand_over_message, 0, 0); },
      m_messages, INFINITE, WT_EXECUTEONLYONCE);
}

int WebView2Shell::run_loop() {
  show_at_start(m_main);
  watch_for_hand_over();
  MSG message;
  while (!exit_requested() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  end_loop();
  // Waits for a wait callback under way.
  if (m_hand_over_wait != nullptr) ::UnregisterWaitEx(m_hand_over_wait, INVALID_HANDLE_VALUE);
  m_tray.reset();
  if (m_controller) m_controller->Close();
  if (m_notice != nullptr) ::DestroyWindow(m_notice);
  m_window.destroy();
  if (m_messages != nullptr) ::DestroyWindow(m_messages);
  return exit_code().value_or(0);
}

void WebView2Shell::post_impl(std::function<void()> work) {
  {
    std::lock_guard lock(m_posted_mutex);
    m_posted.push_back(std::move(work));
  }
  ::PostMessageW(m_messages, run_posted_message, 0, 0);
}

void WebView2Shell::run_posted() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(m_posted_mutex);
    work.swap(m_posted);
  }
  for (auto& item : work) item();
}

LRESULT CALLBACK WebView2Shell::messages_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* creation = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* shell = reinterpret_cast<WebView2Shell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (shell != nullptr) {
    if (message == run_posted_message) {
      shell->run_posted();
      return 0;
    }
    if (message == hand_over_message) {
      ::UnregisterWait(shell->m_hand_over_wait);
      shell->m_hand_over_wait = nullptr;
      if (shell->m_slot.accept_hand_over()) shell->report_second_start();
      shell->watch_for_hand_over();
      return 0;
    }
    if (message == WM_TIMER && wparam == retry_timer) {
      ::KillTimer(window, retry_timer);
      shell->create_web_view();
      return 0;
    }
    if (message == NotifyIcon::callback_message && shell->m_tray) {
      shell->m_tray->handle(wparam, lparam);
      return 0;
    }
    if (message == NotifyIcon::taskbar_created_message() && shell->m_tray) {
      shell->m_tray->add_again();
      return 0;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void WebView2Shell::on_window_resized(bool restored) {
  fit_web_view();
  update_web_view_visibility();
  // Back from minimised: the keyboard goes to the page again.
  if (restored) focus_web_view();
}

void WebView2Shell::on_window_moved() {
  // The engine places its own pop-ups (selects, tooltips) from the window's position.
  if (m_controller) m_controller->NotifyParentWindowPositionChanged();
}

// --- the shell: the window's operations (main thread) ----------------------------------------

Status WebView2Shell::change(WindowChange change) {
  const Status done = m_window.change(change, shown_hwnd());
  if (change == WindowChange::focus) {
    if (done) focus_web_view();
  } else {
    update_web_view_visibility();
  }
  return done;
}

WindowDetails WebView2Shell::read_details() const { return m_window.read_details(shown_hwnd()); }

void WebView2Shell::fit_web_view() {
  if (!m_controller) return;
  RECT bounds{};
  ::GetClientRect(m_window.hwnd(), &bounds);
  m_controller->put_Bounds(bounds);
}

void WebView2Shell::update_web_view_visibility() {
  if (!m_controller) return;
  HWND window = m_window.hwnd();
  const bool seen = ::IsWindowVisible(window) != 0 && ::IsIconic(window) == 0 && !m_engine_error_hidden;
  m_controller->put_IsVisible(seen ? TRUE : FALSE);
}

void WebView2Shell::focus_web_view() {
  if (m_controller && m_notice == nullptr) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

std::optional<std::string> WebView2Shell::url() {
  if (!m_view) return m_address.empty() ? std::nullopt : std::optional<std::string>(m_address);
  std::string address = engine_text(m_view.Get(), &ICoreWebView2::get_Source);
  if (address.empty() || address == "about:blank") return std::nullopt;
  return address;
}

Status WebView2Shell::load(const std::string& url) {
  m_address = url;
  // Loaded once the view is there with its bridge script.
  if (!m_view || !m_script_ready) return {};
  const std::wstring wide = to_wide(url);
  // The address is not in the text: a launch address carries the secret.
  if (const HRESULT started = m_view->Navigate(wide.c_str()); FAILED(started)) {
    return fail("the web view could not open the page: " + hresult_text(started));
  }
  return {};
}

Status WebView2Shell::run_script(std::string_view script) {
  if (!m_view) return fail("the web view is not ready");
  const std::wstring wide = to_wide(script);
  const HRESULT started = m_view->ExecuteScript(wide.c_str(), nullptr);
  if (FAILED(started)) return fail("could not run script in the page: " + hresult_text(started));
  return {};
}

// --- the shell: the web view ---------------------------------------------------------------

void WebView2Shell::create_web_view() {
  auto done = com::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this](HRESULT result, ICoreWebView2Environment* environment) { return on_environment(result, environment); });
  const HRESULT started = m_environment_factory(m_user_data_folder, environment_options().Get(), done.Get());
  if (FAILED(started)) web_view_unavailable(started);
}

void WebView2Shell::rebuild_web_view() {
  if (auto current = url()) m_address = *current;
  if (m_controller) m_controller->Close();
  m_view.Reset();
  m_controller.Reset();
  m_environment.Reset();
  m_script_ready = false;
  m_loading_navigation.reset();
  create_web_view();
}

HRESULT WebView2Shell::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    web_view_unavailable(FAILED(result) ? result : E_FAIL);
    return S_OK;
  }
  m_environment = environment;
  log::info(log::target::window, "the WebView2 runtime is version {}",
            engine_text(environment, &ICoreWebView2Environment::get_BrowserVersionString));
  auto done = com::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [this](HRESULT made, ICoreWebView2Controller* controller) { return on_controller(made, controller); });
  const HRESULT started = environment->CreateCoreWebView2Controller(m_window.hwnd(), done.Get());
  if (FAILED(started)) web_view_unavailable(started);
  return S_OK;
}

HRESULT WebView2Shell::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  ComPtr<ICoreWebView2> view;
  if (SUCCEEDED(result) && controller != nullptr) result = controller->get_CoreWebView2(&view);
  if (FAILED(result) || controller == nullptr || !view) {
    web_view_unavailable(FAILED(result) ? result : E_FAIL);
    return S_OK;
  }
  // What the till cannot do without: frames that call the shell and downloads held back
  // (ICoreWebView2_4), a context menu that leads nowhere (ICoreWebView2_11). A runtime without
  // them gets the notice, never a till that half works.
  ComPtr<ICoreWebView2_4> frames;
  ComPtr<ICoreWebView2_11> menus;
  if (FAILED(view.As(&frames)) || FAILED(view.As(&menus))) {
    log::error(log::target::window, "the WebView2 runtime is too old: it lacks {}",
               !frames ? "ICoreWebView2_4" : "ICoreWebView2_11");
    controller->Close();
    m_environment.Reset();
    show_notice(L"The Microsoft Edge WebView2 Runtime on this computer is too old for Tavoro POS.\r\n\r\n"
                L"Update the Microsoft Edge WebView2 Runtime, then start Tavoro POS again.");
    return S_OK;
  }
  m_controller = controller;
  m_view = view;
  m_failed_attempts = 0;
  configure_view();
  fit_web_view();
  update_web_view_visibility();
  if (::GetForegroundWindow() == m_window.hwnd()) focus_web_view();
  return S_OK;
}

void WebView2Shell::on_script_added(HRESULT result) {
  if (FAILED(result)) log::error(log::target::window, "the page bridge could not be added: {}", hresult_text(result));
  // Without the script the pages still show; their calls to the shell go unanswered.
  m_script_ready = true;
  if (!m_address.empty()) {
    if (auto loaded = load(m_address); !loaded) log::error(log::target::window, "{}", loaded.error().text);
  }
}

void WebView2Shell::configure_view() {
  ComPtr<ICoreWebView2Settings> settings;
  const std::optional<double> zoom = pinned_zoom();
  if (SUCCEEDED(m_view->get_Settings(&settings))) {
    // The browser's own keys (reload, find, print, history, zoom, tools) do nothing, as on every
    // backend; the editing keys of text fields stay.
    settings->put_IsZoomControlEnabled(zoom ? FALSE : TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    // Pages reach the shell only through the bridge's requests, which carry the engine's Origin;
    // the message channel, which carries only the sender's address, stays closed.
    settings->put_IsWebMessageEnabled(FALSE);
    ComPtr<ICoreWebView2Settings3> keys;
    if (SUCCEEDED(settings.As(&keys))) {
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    } else {
      log_missing("ICoreWebView2Settings3", "the browser's keys are held back by the shell's own key handler only");
    }
    ComPtr<ICoreWebView2Settings5> pinch;
    if (SUCCEEDED(settings.As(&pinch))) {
      pinch->put_IsPinchZoomEnabled(zoom ? FALSE : TRUE);
    } else if (zoom) {
      log_missing("ICoreWebView2Settings5", "a pinch on a touch screen still zooms the page");
    }
    ComPtr<ICoreWebView2Settings6> swipe;
    if (SUCCEEDED(settings.As(&swipe))) {
      swipe->put_IsSwipeNavigationEnabled(FALSE);
    } else {
      log_missing("ICoreWebView2Settings6", "a swipe on a touch screen still steps through the history");
    }
  }
  EventRegistrationToken token{};
  if (zoom) {
    m_controller->put_ZoomFactor(*zoom);
    m_controller->add_ZoomFactorChanged(
        to_method<ICoreWebView2ZoomFactorChangedEventHandler>(this, &WebView2Shell::on_zoom_factor_changed).Get(),
        &token);
  }

  // The first page is loaded only once the bridge script is in place: the error and offline
  // pages, often the first shown, need it for their only way out.
  const std::wstring script = to_wide(bridge_script());
  const HRESULT adding = m_view->AddScriptToExecuteOnDocumentCreated(
      script.c_str(), com::handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                          [this](HRESULT result, LPCWSTR) {
                            on_script_added(result);
                            return S_OK;
                          })
                          .Get());
  if (FAILED(adding)) on_script_added(adding);

  // The local pages and the bridge for the main frame and its frames; with ICoreWebView2_22 also
  // for service and shared workers.
  ComPtr<ICoreWebView2_22> sources;
  if (FAILED(m_view.As(&sources))) {
    log_missing("ICoreWebView2_22", "the local pages and the bridge serve the page and its frames, not its workers");
  }
  for (const std::string_view scheme : {page_scheme, bridge_scheme}) {
    const std::wstring filter = to_wide(std::string(scheme) + "://*");
    if (sources) {
      sources->AddWebResourceRequestedFilterWithRequestSourceKinds(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                   COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    } else {
      m_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
  }
  m_controller->add_AcceleratorKeyPressed(
      to_method<ICoreWebView2AcceleratorKeyPressedEventHandler>(this, &WebView2Shell::on_accelerator_key_pressed)
          .Get(),
      &token);

  m_view->add_WebResourceRequested(
      to_method<ICoreWebView2WebResourceRequestedEventHandler>(this, &WebView2Shell::on_resource_requested).Get(),
      &token);
  m_view->add_NavigationStarting(
      to_method<ICoreWebView2NavigationStartingEventHandler>(this, &WebView2Shell::on_navigation_starting).Get(),
      &token);
  m_view->add_FrameNavigationStarting(
      to_method<ICoreWebView2NavigationStartingEventHandler>(this, &WebView2Shell::on_frame_navigation_starting).Get(),
      &token);
  m_view->add_NewWindowRequested(
      to_method<ICoreWebView2NewWindowRequestedEventHandler>(this, &WebView2Shell::on_new_window_requested).Get(),
      &token);
  m_view->add_ContentLoading(
      to_method<ICoreWebView2ContentLoadingEventHandler>(this, &WebView2Shell::on_content_loading).Get(), &token);
  m_view->add_NavigationCompleted(
      to_method<ICoreWebView2NavigationCompletedEventHandler>(this, &WebView2Shell::on_navigation_completed).Get(),
      &token);
  m_view->add_ProcessFailed(
      to_method<ICoreWebView2ProcessFailedEventHandler>(this, &WebView2Shell::on_process_failed).Get(), &token);
  m_view->add_PermissionRequested(
      to_method<ICoreWebView2PermissionRequestedEventHandler>(this, &WebView2Shell::on_permission_requested).Get(),
      &token);
  m_view->add_WindowCloseRequested(
      to_method<ICoreWebView2WindowCloseRequestedEventHandler>(this, &WebView2Shell::on_window_close_requested).Get(),
      &token);
  // Both are there: the runtime was checked when the view was made.
  ComPtr<ICoreWebView2_4> frames;
  ComPtr<ICoreWebView2_11> menus;
  if (SUCCEEDED(m_view.As(&frames)) && SUCCEEDED(m_view.As(&menus))) {
    frames->add_DownloadStarting(
        to_method<ICoreWebView2DownloadStartingEventHandler>(this, &WebView2Shell::on_download_starting).Get(),
        &token);
    menus->add_ContextMenuRequested(
        to_method<ICoreWebView2ContextMenuRequestedEventHandler>(this, &WebView2Shell::on_context_menu_requested)
            .Get(),
        &token);
  }
}

void WebView2Shell::on_download_starting(ICoreWebView2DownloadStartingEventArgs* arguments) {
  // The browser's download flyout (Open, Show in folder) would lead away from the till.
  std::string address;
  ComPtr<ICoreWebView2DownloadOperation> download;
  if (SUCCEEDED(arguments->get_DownloadOperation(&download))) {
    address = engine_text(download.Get(), &ICoreWebView2DownloadOperation::get_Uri);
  }
  arguments->put_Cancel(TRUE);
  arguments->put_Handled(TRUE);
  refuse_download(address);
}

void WebView2Shell::on_accelerator_key_pressed(ICoreWebView2AcceleratorKeyPressedEventArgs* arguments) {
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  UINT key = 0;
  if (FAILED(arguments->get_KeyEventKind(&kind)) || FAILED(arguments->get_VirtualKey(&key))) return;
  if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) return;
  const KeyModifiers modifiers{.control = (::GetKeyState(VK_CONTROL) & 0x8000) != 0,
                               .shift = (::GetKeyState(VK_SHIFT) & 0x8000) != 0,
                               .alt = (::GetKeyState(VK_MENU) & 0x8000) != 0};
  if (is_browser_key(key, modifiers)) arguments->put_Handled(TRUE);
}

void WebView2Shell::on_zoom_factor_changed(IUnknown*) {
  double zoom = 1.0;
  const double pinned = pinned_zoom().value_or(1.0);
  if (SUCCEEDED(m_controller->get_ZoomFactor(&zoom)) && zoom != pinned) m_controller->put_ZoomFactor(pinned);
}

void WebView2Shell::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* arguments) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(arguments->get_Request(&request))) return;
  const std::string address = engine_text(request.Get(), &ICoreWebView2WebResourceRequest::get_Uri);
  if (url::scheme_and_host(address).scheme == bridge_scheme) {
    receive_call(arguments, request.Get());
    return;
  }
  const LocalPageAnswer answer = answer_local_page(address);
  ComPtr<IStream> content;
  content.Attach(::SHCreateMemStream(answer.body.data(), static_cast<UINT>(answer.body.size())));
  const std::wstring headers = L"Content-Type: " + to_wide(answer.content_type);
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (m_environment && SUCCEEDED(m_environment->CreateWebResourceResponse(
                           content.Get(), answer.status, to_wide(answer.reason).c_str(), headers.c_str(), &response))) {
    arguments->put_Response(response.Get());
  }
}

void WebView2Shell::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* arguments) {
  const std::string address = engine_text(arguments, &ICoreWebView2NavigationStartingEventArgs::get_Uri);
  NavigationKind kind = NavigationKind::ordinary;
  ComPtr<ICoreWebView2NavigationStartingEventArgs3> more;
  COREWEBVIEW2_NAVIGATION_KIND engine_kind{};
  if (FAILED(ComPtr<ICoreWebView2NavigationStartingEventArgs>(arguments).As(&more))) {
    if (!m_told_of_missing_navigation_kind) {
      log_missing("ICoreWebView2NavigationStartingEventArgs3",
                  "a back or forward step is decided as an ordinary navigation");
      m_told_of_missing_navigation_kind = true;
    }
  } else if (SUCCEEDED(more->get_NavigationKind(&engine_kind)) &&
             engine_kind == COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD) {
    kind = NavigationKind::history;
  }
  // The mouse's side buttons never get here: the page script cancels their step (bridge_script).
  if (decide_navigation(address, NavigationTarget::main_frame, kind)) {
    m_loading_address = address;
    UINT64 id = 0;
    if (SUCCEEDED(arguments->get_NavigationId(&id))) m_loading_navigation = id;
  } else {
    arguments->put_Cancel(TRUE);
  }
}

void WebView2Shell::on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* arguments) {
  const std::string address = engine_text(arguments, &ICoreWebView2NavigationStartingEventArgs::get_Uri);
  if (!decide_navigation(address, NavigationTarget::sub_frame)) arguments->put_Cancel(TRUE);
}

void WebView2Shell::on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* arguments) {
  // A window the page opens by itself (a pop-up without the user's click or key) is judged as a
  // frame's load, as on every backend, so it never opens the default browser.
  BOOL by_user = FALSE;
  const bool asked_by_user = SUCCEEDED(arguments->get_IsUserInitiated(&by_user)) && by_user;
  // Never a second window: handled here whatever the guard decides.
  (void)decide_navigation(engine_text(arguments, &ICoreWebView2NewWindowRequestedEventArgs::get_Uri),
                          asked_by_user ? NavigationTarget::new_window : NavigationTarget::sub_frame);
  arguments->put_Handled(TRUE);
}

void WebView2Shell::on_content_loading(ICoreWebView2ContentLoadingEventArgs*) {
  // A new document has no listeners yet.
  m_bridge->forget_listeners(config::main_window.label);
  if (m_engine_error_hidden) {
    m_engine_error_hidden = false;
    update_web_view_visibility();
  }
}

void WebView2Shell::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* arguments) {
  // Only the last main-frame navigation the shell let go ahead counts: one the guard refused or
  // the shell replaced since ends too.
  UINT64 id = 0;
  if (FAILED(arguments->get_NavigationId(&id)) || id != m_loading_navigation) return;
  BOOL success = TRUE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  arguments->get_IsSuccess(&success);
  arguments->get_WebErrorStatus(&status);
  if (success) return;
  // A page that arrived with an HTTP status (the till's own 404 or 500 page) is shown as it is.
  ComPtr<ICoreWebView2NavigationCompletedEventArgs2> answered;
  int http_status = 0;
  if (SUCCEEDED(ComPtr<ICoreWebView2NavigationCompletedEventArgs>(arguments).As(&answered)) &&
      SUCCEEDED(answered->get_HttpStatusCode(&http_status)) && http_status != 0) {
    return;
  }
  // A cancel, window.stop(), a download or an external scheme leaves the page as it is: only a
  // lost connection means the till server is gone.
  if (!is_connection_failure(status)) return;
  if (decide_load_failure(*m_public_main, m_loading_address, web_error_text(status))) {
    // The engine has shown its own error page by now: out of sight until the shell's page comes.
    m_engine_error_hidden = true;
    update_web_view_visibility();
  }
}

void WebView2Shell::on_process_failed(ICoreWebView2ProcessFailedEventArgs* arguments) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  arguments->get_ProcessFailedKind(&kind);
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      report_web_process_end(*m_public_main, "it crashed");
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // Reported every few seconds while a page is busy: only a page that stays unresponsive
      // gets a new web view, outside the engine's event, and counts once.
      if (m_unresponsive.report(m_now())) {
        post([this] {
          rebuild_web_view();
          report_web_process_end(*m_public_main, "it stopped responding");
        });
      }
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The whole web view is gone: a new one is made at the same address, then the recovery
      // policy decides what it shows.
      rebuild_web_view();
      report_web_process_end(*m_public_main, "the browser process ended");
      break;
    default:
      // A helper process (GPU, utility, a frame's own process): the engine recovers.
      break;
  }
}

void WebView2Shell::on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* arguments) {
  // The till asks for no device or browser permission; none is granted, and the user is never
  // asked.
  arguments->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
}

void WebView2Shell::on_window_close_requested(IUnknown*) { refuse_page_close(); }

void WebView2Shell::receive_call(ICoreWebView2WebResourceRequestedEventArgs* arguments,
                                 ICoreWebView2WebResourceRequest* request) {
  // The Origin header is the engine's: page script can neither set nor change it, and the
  // engine let through only the origins the bridge's scheme was registered for.
  std::string origin;
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  BOOL has_origin = FALSE;
  if (SUCCEEDED(request->get_Headers(&headers)) && SUCCEEDED(headers->Contains(L"Origin", &has_origin)) &&
      has_origin) {
    LPWSTR value = nullptr;
    if (SUCCEEDED(headers->GetHeader(L"Origin", &value))) origin = to_utf8(com::take_text(value));
  }
  std::optional<std::string> body = std::string();
  ComPtr<IStream> content;
  if (SUCCEEDED(request->get_Content(&content)) && content) {
    char buffer[16384];
    ULONG got = 0;
    HRESULT read = S_OK;
    while (body->size() <= bridge_body_limit && SUCCEEDED(read = content->Read(buffer, sizeof buffer, &got)) &&
           got > 0) {
      body->append(buffer, got);
    }
    if (FAILED(read) || body->size() > bridge_body_limit) body.reset();
  }
  ComPtr<ICoreWebView2Deferral> deferral;
  if (FAILED(arguments->GetDeferral(&deferral))) return;
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> call = arguments;
  ComPtr<ICoreWebView2Environment> environment = m_environment;
  auto answer = [this, call, deferral, environment, origin](Result<Json> result) {
    auto deliver = [call, deferral, environment, origin, text = bridge_answer(result)] {
      std::wstring response_headers = L"Content-Type: application/json\r\nCache-Control: no-store";
      if (!origin.empty() && origin.find_first_of("\r\n") == std::string::npos) {
        response_headers += L"\r\nAccess-Control-Allow-Origin: " + to_wide(origin);
      }
      ComPtr<IStream> stream;
      stream.Attach(::SHCreateMemStream(reinterpret_cast<const BYTE*>(text.data()), static_cast<UINT>(text.size())));
      ComPtr<ICoreWebView2WebResourceResponse> response;
      if (environment &&
          SUCCEEDED(environment->CreateWebResourceResponse(stream.Get(), 200, L"OK", response_headers.c_str(), &response))) {
        call->put_Response(response.Get());
      }
      deferral->Complete();
    };
    if (on_main_thread()) {
      deliver();
    } else {
      post(deliver);
    }
  };
  const std::string method = engine_text(request, &ICoreWebView2WebResourceRequest::get_Method);
  const std::string address = engine_text(request, &ICoreWebView2WebResourceRequest::get_Uri);
  m_bridge->dispatch_request(
      {.window = m_public_main, .origin = origin, .method = method, .address = address, .body = std::move(body)},
      std::move(answer));
}

void WebView2Shell::on_context_menu_requested(ICoreWebView2ContextMenuRequestedEventArgs* arguments) {
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  if (FAILED(arguments->get_MenuItems(&items))) return;
  UINT32 count = 0;
  items->get_Count(&count);
  std::vector<ContextMenuEntry> entries;
  for (UINT32 index = 0; index < count; ++index) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    if (FAILED(items->GetValueAtIndex(index, &item))) return;
    LPWSTR name = nullptr;
    item->get_Name(&name);
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    item->get_Kind(&kind);
    entries.push_back({.separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR,
                       .leads_away = std::ranges::find(leading_away, com::take_text(name)) != std::end(leading_away)});
  }
  const std::vector<bool> kept = context_menu_entries_kept(entries);
  // From the end, so that the indexes still to remove stay where they are.
  for (UINT32 index = count; index-- > 0;) {
    if (!kept[index]) items->RemoveValueAtIndex(index);
  }
  // No entry left: no menu at all.
  if (std::ranges::find(kept, true) == kept.end()) arguments->put_Handled(TRUE);
}

// --- the runtime is missing ------------------------------------------------------------------

void WebView2Shell::web_view_unavailable(HRESULT result) {
  if (m_notice != nullptr) return;
  m_view.Reset();
  m_controller.Reset();
  m_environment.Reset();
  // A runtime that is not there does not come by waiting; anything else may pass.
  const bool missing = result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!missing && m_failed_attempts < std::size(retry_pauses_ms)) {
    log::warn(log::target::window, "the web view could not be made ({}); trying again", hresult_text(result));
    ::SetTimer(m_messages, retry_timer, retry_pauses_ms[m_failed_attempts++], nullptr);
    return;
  }
  show_notice(web_view_notice_text(result));
}

void WebView2Shell::show_notice(const std::wstring& text) {
  if (m_notice != nullptr) return;
  const bool shown = ::IsWindowVisible(m_window.hwnd()) != 0;
  // Its Exit stops the till server started meanwhile, as the tray's Exit does.
  m_notice = create_web_view_notice(m_window.hwnd(), m_window.icon(), text,
                                    {.try_again = [this] { try_web_view_again(); }, .exit = [this] { quit(); }});
  if (m_notice == nullptr) {
    // Not even a plain window: nothing can be shown, so the program ends.
    exit(1);
    return;
  }
  // The notice stands in for the main window from now on: a blank full-screen window helps nobody.
  ::ShowWindow(m_window.hwnd(), SW_HIDE);
  if (shown || !exit_requested()) {
    ::ShowWindow(m_notice, SW_SHOW);
    ::SetForegroundWindow(m_notice);
    ::SetFocus(::GetDlgItem(m_notice, 1));
  }
}

void WebView2Shell::try_web_view_again() {
  if (m_notice != nullptr) {
    ::DestroyWindow(m_notice);
    m_notice = nullptr;
  }
  m_failed_attempts = 0;
  ::ShowWindow(m_window.hwnd(), SW_SHOW);
  create_web_view();
}

// --- tray and opener ---------------------------------------------------------------------------

Status WebView2Shell::create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                                       std::function<void(TrayEvent)> on_icon) {
  return on_main<void>(
      [&]() -> Status { return m_tray->create(settings, m_window.small_icon(), std::move(on_menu), std::move(on_icon)); });
}

Status WebView2Shell::open_impl(Opening what, std::string_view target) {
  const std::wstring wide = to_wide(target);
  const std::wstring path = std::filesystem::path(wide).make_preferred().native();
  if (what == Opening::item) {
    // Explorer selects the item in its folder, handed over as the shell's own item identifier
    // rather than a command line the path could add switches to. An item that does not exist
    // has no identifier.
    PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(path.c_str());
    if (item == nullptr) return fail("could not find " + std::string(target));
    const HRESULT shown = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::ILFree(item);
    if (FAILED(shown)) return fail("could not show " + std::string(target) + ": " + hresult_text(shown));
    return {};
  }
  const wchar_t* file = what == Opening::url ? wide.c_str() : path.c_str();
  const auto started =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", file, nullptr, nullptr, SW_SHOWNORMAL));
  // Above 32 is success.
  if (started <= 32) return fail("could not open " + std::string(target) + ": error " + std::to_string(started));
  return {};
}

}  // namespace

int run_webview2_shell(ToolkitStart& start, WebViewEnvironmentFactory environment, SteadyNow now) {
  // The web view lives in a single-threaded apartment on this thread.
  const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(apartment)) {
    log::error(log::target::window, "the window shell could not start COM: {}", hresult_text(apartment));
    return 1;
  }
  // Other threads may still hold the shell when the loop ends, so it lives as long as the
  // process does.
  auto* shell = new WebView2Shell(std::move(*start.slot), *start.deferred, std::move(environment), std::move(now));
  const std::string first_page = start.deferred->main_window().first_page();
  if (auto made = shell->create_windows(first_page); !made) {
    log::error(log::target::window, "{}", made.error().text);
    return 1;
  }
  start.take_over(*shell, first_page);
  return shell->run_loop();
}

}  // namespace tavoro::window

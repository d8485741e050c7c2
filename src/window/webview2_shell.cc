// The WebView2 backend of the window shell. Everything the engine reports goes to the shared
// window policy (window_shell.h) exactly as the GTK backend hands it on: navigations of the main
// frame, of frames and new-window requests to decide_navigation, failed loads and ended
// processes to the recovery hooks, the close request to decide_close, a second start to
// hand_over. Window work runs on the main thread, whose message loop also pumps the web view's
// callbacks.
#include "window/webview2_shell.h"

#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/url.h"
#include "config/app_config.h"
#include "pages/embedded_file.h"
#include "pages/pages.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/win_support.h"
#include "window/bridge.h"
#include "window/deferred_shell.h"
#include "window/local_pages.h"
#include "window/notify_icon.h"
#include "window/single_instance.h"
#include "window/webview2_com.h"

namespace tavoro::window {

std::span<const EmbeddedFile> embedded_icons();

namespace {

using namespace std::chrono_literals;
using com::ComPtr;
using platform::win::to_utf8;
using platform::win::to_wide;

constexpr UINT run_posted_message = WM_APP + 2;
constexpr wchar_t main_class[] = L"TavoroPosMainWindow";
constexpr wchar_t messages_class[] = L"TavoroPosMessages";
constexpr wchar_t notice_class[] = L"TavoroPosNotice";
constexpr int notice_exit_button = 1;

std::string hresult_text(HRESULT result) {
  std::string text = platform::win::system_message(static_cast<unsigned long>(result));
  return text.empty() ? fmt::format("error 0x{:08x}", static_cast<unsigned long>(result)) : text;
}

// What a failed main-frame load reports to the recovery policy.
std::string web_error_text(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
      return "the server is unreachable";
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return "the connection timed out";
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer was not HTTP";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
      return "the connection was aborted";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
      return "the connection was reset";
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
      return "the connection was lost";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return "the connection was refused";
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return "the host name could not be resolved";
    case COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED:
      return "a redirection failed";
    default:
      return fmt::format("the page could not be loaded (web error {})", static_cast<int>(status));
  }
}

// The origin of the document at `uri`, as the permission table compares it: "scheme://host[:port]",
// or "null" for an address without a host (about:, data:).
std::string origin_of(std::string_view uri) {
  const url::Reference parts = url::split(uri);
  if (!parts.scheme || !parts.authority || parts.authority->empty()) return "null";
  std::string authority = *parts.authority;
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return *parts.scheme + "://" + authority;
}

// The default window icon compiled into the program, 16 x 16 RGBA, as a Windows icon.
HICON make_default_icon() {
  std::string_view rgba;
  for (const auto& file : embedded_icons()) {
    if (file.key == "16x16.rgba") rgba = {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
  }
  if (rgba.size() != 16 * 16 * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = 16;
  header.bV5Height = -16;  // top-down, as the bytes are stored
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour =
      ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* pixels = static_cast<unsigned char*>(bits);
  for (std::size_t i = 0; i < 16 * 16; ++i) {  // RGBA to BGRA
    pixels[i * 4 + 0] = static_cast<unsigned char>(rgba[i * 4 + 2]);
    pixels[i * 4 + 1] = static_cast<unsigned char>(rgba[i * 4 + 1]);
    pixels[i * 4 + 2] = static_cast<unsigned char>(rgba[i * 4 + 0]);
    pixels[i * 4 + 3] = static_cast<unsigned char>(rgba[i * 4 + 3]);
  }
  HBITMAP mask = ::CreateBitmap(16, 16, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(colour);
  return icon;
}

// The environment's options: the page scheme registered as a scheme with a host, so that the
// local pages have the origin tavoro://pages.invalid, as on every backend.
class SchemeRegistration final : public com::Object<ICoreWebView2CustomSchemeRegistration> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = com::give_text(to_wide(page_scheme));
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
    *authority = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }
};

class EnvironmentOptions final : public com::Object<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  EnvironmentOptions() : m_scheme(com::make<SchemeRegistration>()) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return give(L"", value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give(CORE_WEBVIEW_TARGET_PRODUCT_VERSION, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(::CoTaskMemAlloc(sizeof(void*)));
    if (list == nullptr) return E_OUTOFMEMORY;
    list[0] = m_scheme.Get();
    list[0]->AddRef();
    *count = 1;
    *out = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  static HRESULT give(std::wstring_view text, LPWSTR* value) {
    *value = com::give_text(text);
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  ComPtr<SchemeRegistration> m_scheme;
};

class WebView2Shell;

class MainWindow final : public Window {
 public:
  explicit MainWindow(WebView2Shell& shell) : m_shell(shell) {}

 protected:
  std::string label_impl() const override { return std::string(config::main_window.label); }
  std::optional<std::string> current_url_impl() override;
  Status navigate_impl(const std::string& url) override;
  Status evaluate_script_impl(std::string_view script) override;
  Status show_impl() override;
  Status hide_impl() override;
  Status minimize_impl() override;
  Status unminimize_impl() override;
  Status set_fullscreen_impl(bool fullscreen) override;
  Status set_focus_impl() override;
  Result<bool> is_minimized_impl() override;
  Result<bool> is_fullscreen_impl() override;
  Result<bool> is_visible_impl() override;
  Result<WindowDetails> details_impl() override;

 private:
  WebView2Shell& m_shell;
};

class WebView2Shell final : public WindowShell {
 public:
  WebView2Shell(InstanceSlot slot, DeferredShell& stand_in, WebViewEnvironmentFactory environment)
      : m_main_thread(std::this_thread::get_id()),
        m_slot(std::move(slot)),
        m_public_main(&stand_in.main_window()),
        m_environment_factory(std::move(environment)),
        m_main(*this) {
    share_registrations_of(stand_in);
    m_bridge = std::make_unique<Bridge>(commands(), m_bridge_host);
  }

  // Main thread, once, before the loop: the windows, and the web view on its way at `first_page`.
  Status create_windows(const std::string& first_page);
  int run_loop();

  template <class T>
  Result<T> on_main(std::function<Result<T>()> work) {
    if (std::this_thread::get_id() == m_main_thread) return work();
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(work));
    auto answer = task->get_future();
    post([task] { (*task)(); });
    while (answer.wait_for(50ms) != std::future_status::ready) {
      if (m_ended.load()) return fail("the window shell has ended");
    }
    return answer.get();
  }

  // Main thread, for the main window's operations.
  HWND main_hwnd() const { return m_window; }
  // The window the user sees as the program: the notice when there is no web view.
  HWND shown_hwnd() const { return m_notice != nullptr ? m_notice : m_window; }
  ICoreWebView2* view() const { return m_view.Get(); }
  std::optional<std::string> url();
  void load(const std::string& url);
  Status run_script(std::string_view script);
  Status set_fullscreen(bool fullscreen);
  bool fullscreen() const { return m_fullscreen; }
  void focus_web_view();

 protected:
  Window* window_impl(std::string_view label) override {
    return label == config::main_window.label ? &m_main : nullptr;
  }
  Status create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                          std::function<void(TrayEvent)> on_icon) override;
  Status open_url_impl(std::string_view url) override;
  Status open_folder_impl(std::string_view path) override;
  Status reveal_item_impl(std::string_view path) override;
  void post_impl(std::function<void()> work) override;
  void exit_impl(int code) override;

 private:
  static LRESULT CALLBACK main_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK messages_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK notice_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_main_message(UINT message, WPARAM wparam, LPARAM lparam);
  void run_posted();

  void create_web_view();
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void configure_view();
  void web_view_unavailable(HRESULT result);
  void fit_web_view();

  void serve_page(ICoreWebView2WebResourceRequestedEventArgs* arguments);
  void receive_message(std::string_view source, std::string_view message,
                       std::function<void(const std::wstring&)> answer);
  void watch_frame(ICoreWebView2Frame* frame);
  void trim_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* arguments);

  const std::thread::id m_main_thread;
  InstanceSlot m_slot;
  // The main window as the core knows it, handed to its hooks and commands.
  Window* const m_public_main;
  WebViewEnvironmentFactory m_environment_factory;
  MainWindow m_main;
  // The built-in commands act on this shell, the live one.
  ShellBridgeHost m_bridge_host{*this};
  std::unique_ptr<Bridge> m_bridge;

  HWND m_window = nullptr;
  HWND m_messages = nullptr;
  HWND m_notice = nullptr;
  HICON m_icon = nullptr;
  std::unique_ptr<NotifyIcon> m_tray;
  bool m_fullscreen = false;
  // Where the view is or is going: the last address asked for until the view has one.
  std::string m_address;
  // The main frame's navigation under way, for the failure report.
  std::string m_loading_address;
  std::wstring m_user_data_folder;

  ComPtr<ICoreWebView2Environment> m_environment;
  ComPtr<ICoreWebView2Controller> m_controller;
  ComPtr<ICoreWebView2> m_view;

  std::mutex m_posted_mutex;
  std::deque<std::function<void()>> m_posted;

  std::atomic<bool> m_exit_requested{false};
  std::atomic<int> m_exit_code{0};
  std::atomic<bool> m_ended{false};
};

// --- the window --------------------------------------------------------------------------

std::optional<std::string> MainWindow::current_url_impl() {
  auto url = m_shell.on_main<std::optional<std::string>>(
      [this]() -> Result<std::optional<std::string>> { return m_shell.url(); });
  return url ? *url : std::nullopt;
}

Status MainWindow::navigate_impl(const std::string& url) {
  return m_shell.on_main<void>([this, &url]() -> Status {
    m_shell.load(url);
    return {};
  });
}

Status MainWindow::evaluate_script_impl(std::string_view script) {
  return m_shell.on_main<void>([this, script]() -> Status { return m_shell.run_script(script); });
}

Status MainWindow::show_impl() {
  return m_shell.on_main<void>([this]() -> Status {
    ::ShowWindow(m_shell.shown_hwnd(), SW_SHOW);
    return {};
  });
}

Status MainWindow::hide_impl() {
  return m_shell.on_main<void>([this]() -> Status {
    ::ShowWindow(m_shell.shown_hwnd(), SW_HIDE);
    return {};
  });
}

Status MainWindow::minimize_impl() {
  return m_shell.on_main<void>([this]() -> Status {
    ::ShowWindow(m_shell.shown_hwnd(), SW_MINIMIZE);
    return {};
  });
}

Status MainWindow::unminimize_impl() {
  return m_shell.on_main<void>([this]() -> Status {
    ::ShowWindow(m_shell.shown_hwnd(), SW_RESTORE);
    return {};
  });
}

Status MainWindow::set_fullscreen_impl(bool fullscreen) {
  return m_shell.on_main<void>([this, fullscreen]() -> Status { return m_shell.set_fullscreen(fullscreen); });
}

Status MainWindow::set_focus_impl() {
  return m_shell.on_main<void>([this]() -> Status {
    HWND window = m_shell.shown_hwnd();
    if (!::IsWindowVisible(window)) return fail("the window is not on screen");
    ::SetForegroundWindow(window);
    m_shell.focus_web_view();
    return {};
  });
}

Result<bool> MainWindow::is_minimized_impl() {
  return m_shell.on_main<bool>([this]() -> Result<bool> { return ::IsIconic(m_shell.shown_hwnd()) != 0; });
}

Result<bool> MainWindow::is_fullscreen_impl() {
  return m_shell.on_main<bool>([this]() -> Result<bool> { return m_shell.fullscreen(); });
}

Result<bool> MainWindow::is_visible_impl() {
  return m_shell.on_main<bool>([this]() -> Result<bool> { return ::IsWindowVisible(m_shell.shown_hwnd()) != 0; });
}

Result<WindowDetails> MainWindow::details_impl() {
  return m_shell.on_main<WindowDetails>([this]() -> Result<WindowDetails> {
    HWND window = m_shell.main_hwnd();
    WindowDetails details;
    wchar_t title[256] = {};
    ::GetWindowTextW(window, title, static_cast<int>(std::size(title)));
    details.title = to_utf8(title);
    details.maximized = ::IsZoomed(window) != 0;
    details.focused = ::GetForegroundWindow() == window;
    details.decorated = (::GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
    const UINT dpi = ::GetDpiForWindow(window);
    details.scale_factor = dpi != 0 ? dpi / 96.0 : 1.0;
    // Logical pixels, as on every backend.
    auto logical = [&](LONG physical) { return static_cast<int>(physical / details.scale_factor + 0.5); };
    RECT client{};
    ::GetClientRect(window, &client);
    POINT origin{0, 0};
    ::ClientToScreen(window, &origin);
    RECT outer{};
    ::GetWindowRect(window, &outer);
    details.inner_size = {logical(client.right - client.left), logical(client.bottom - client.top)};
    details.inner_position = {logical(origin.x), logical(origin.y)};
    details.outer_size = {logical(outer.right - outer.left), logical(outer.bottom - outer.top)};
    details.outer_position = {logical(outer.left), logical(outer.top)};
    return details;
  });
}

// --- the shell: windows and loop -----------------------------------------------------------

Status WebView2Shell::create_windows(const std::string& first_page) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  m_icon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (m_icon == nullptr) m_icon = make_default_icon();

  WNDCLASSEXW main{};
  main.cbSize = sizeof main;
  main.lpfnWndProc = main_procedure;
  main.hInstance = instance;
  main.hIcon = m_icon;
  main.hIconSm = m_icon;
  main.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  main.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
  main.lpszClassName = main_class;
  WNDCLASSEXW messages{};
  messages.cbSize = sizeof messages;
  messages.lpfnWndProc = messages_procedure;
  messages.hInstance = instance;
  messages.lpszClassName = messages_class;
  // A class registered before (by an earlier shell of this process) serves again.
  auto registered = [](const WNDCLASSEXW& window_class) {
    return ::RegisterClassExW(&window_class) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  };
  if (!registered(main) || !registered(messages)) {
    return platform::win::fail_last_error("could not register the window classes");
  }
  // A hidden top-level window (not a message-only one, which can never be in the foreground, as
  // the tray's menu needs its owner to be) receives posted work and the tray's events.
  m_messages =
      ::CreateWindowExW(WS_EX_TOOLWINDOW, messages_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
  const std::wstring title = to_wide(config::main_window.title);
  m_window = ::CreateWindowExW(0, main_class, title.c_str(), WS_POPUP | WS_CLIPCHILDREN, 0, 0,
                               config::main_window.width, config::main_window.height, nullptr, nullptr, instance, this);
  if (m_messages == nullptr || m_window == nullptr) {
    return platform::win::fail_last_error("could not create the window");
  }
  m_tray = std::make_unique<NotifyIcon>(m_messages);
  if (config::main_window.fullscreen) (void)set_fullscreen(true);

  m_address = first_page;
  auto root = platform::user_data_root();
  if (root) m_user_data_folder = (*root / std::string(config::identifier) / "webview").native();
  create_web_view();
  return {};
}

int WebView2Shell::run_loop() {
  if (config::main_window.visible && !m_exit_requested.load()) {
    ::ShowWindow(shown_hwnd(), SW_SHOW);
    if (config::main_window.focus) ::SetForegroundWindow(shown_hwnd());
  }
  const auto hand_over_event = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(m_slot.listen_fd()));
  while (!m_exit_requested.load()) {
    const DWORD woke = ::MsgWaitForMultipleObjectsEx(1, &hand_over_event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0) {
      if (m_slot.accept_hand_over()) hand_over();
      continue;
    }
    MSG message;
    while (!m_exit_requested.load() && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  m_ended = true;
  m_tray.reset();
  if (m_controller) m_controller->Close();
  for (HWND window : {m_notice, m_window, m_messages}) {
    if (window != nullptr) ::DestroyWindow(window);
  }
  return m_exit_code.load();
}

void WebView2Shell::post_impl(std::function<void()> work) {
  if (m_ended.load()) return;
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

void WebView2Shell::exit_impl(int code) {
  if (m_exit_requested.exchange(true)) return;
  m_exit_code = code;
  // Wakes the loop, which sees the request.
  ::PostMessageW(m_messages, WM_NULL, 0, 0);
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

LRESULT CALLBACK WebView2Shell::main_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* creation = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* shell = reinterpret_cast<WebView2Shell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (shell == nullptr || shell->m_window != window) return ::DefWindowProcW(window, message, wparam, lparam);
  return shell->on_main_message(message, wparam, lparam);
}

LRESULT WebView2Shell::on_main_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      fit_web_view();
      // Back from minimised: the keyboard goes to the page again.
      if (wparam == SIZE_RESTORED || wparam == SIZE_MAXIMIZED) focus_web_view();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) != WA_INACTIVE) focus_web_view();
      return 0;
    case WM_DPICHANGED:
      if (!m_fullscreen) {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(m_window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      } else {
        (void)set_fullscreen(true);
      }
      return 0;
    case WM_CLOSE:
      if (decide_close(*m_public_main) == CloseDecision::proceed) {
        // Closing the only window ends the program unless the handler already chose the code.
        ::ShowWindow(m_window, SW_HIDE);
        exit(0);
      }
      return 0;
    default:
      return ::DefWindowProcW(m_window, message, wparam, lparam);
  }
}

Status WebView2Shell::set_fullscreen(bool fullscreen) {
  HMONITOR monitor = ::MonitorFromWindow(m_window, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(monitor, &info)) return fail("could not read the monitor's size");
  m_fullscreen = fullscreen;
  if (fullscreen) {
    const RECT& screen = info.rcMonitor;
    ::SetWindowPos(m_window, HWND_TOP, screen.left, screen.top, screen.right - screen.left, screen.bottom - screen.top,
                   SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return {};
  }
  // The compiled-in size in logical pixels, at the work area's top left.
  const UINT dpi = ::GetDpiForWindow(m_window);
  const double scale = dpi != 0 ? dpi / 96.0 : 1.0;
  ::SetWindowPos(m_window, nullptr, info.rcWork.left, info.rcWork.top,
                 static_cast<int>(config::main_window.width * scale + 0.5),
                 static_cast<int>(config::main_window.height * scale + 0.5), SWP_NOZORDER | SWP_NOACTIVATE);
  return {};
}

void WebView2Shell::fit_web_view() {
  if (!m_controller) return;
  RECT bounds{};
  ::GetClientRect(m_window, &bounds);
  m_controller->put_Bounds(bounds);
}

void WebView2Shell::focus_web_view() {
  if (m_controller && m_notice == nullptr) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// --- the shell: the web view ---------------------------------------------------------------

void WebView2Shell::create_web_view() {
  auto options = com::make<EnvironmentOptions>();
  auto done = com::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this](HRESULT result, ICoreWebView2Environment* environment) { return on_environment(result, environment); });
  const HRESULT started = m_environment_factory(m_user_data_folder, options.Get(), done.Get());
  if (FAILED(started)) web_view_unavailable(started);
}

HRESULT WebView2Shell::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    web_view_unavailable(FAILED(result) ? result : E_FAIL);
    return S_OK;
  }
  m_environment = environment;
  const HRESULT started = environment->CreateCoreWebView2Controller(
      m_window,
      com::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>([this](
                                                                                  HRESULT made,
                                                                                  ICoreWebView2Controller* controller) {
        return on_controller(made, controller);
      }).Get());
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
  m_controller = controller;
  m_view = view;
  configure_view();
  fit_web_view();
  m_controller->put_IsVisible(TRUE);
  if (::GetForegroundWindow() == m_window) focus_web_view();
  load(m_address);
  return S_OK;
}

void WebView2Shell::configure_view() {
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(m_view->get_Settings(&settings))) {
    // Zoom stays at 100 % and the browser's own keys (reload, find, print, history, zoom, tools)
    // do nothing, as on every backend; the editing keys of text fields stay.
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    ComPtr<ICoreWebView2Settings3> keys;
    if (SUCCEEDED(settings.As(&keys))) keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    ComPtr<ICoreWebView2Settings5> pinch;
    if (SUCCEEDED(settings.As(&pinch))) pinch->put_IsPinchZoomEnabled(FALSE);
    ComPtr<ICoreWebView2Settings6> swipe;
    if (SUCCEEDED(settings.As(&swipe))) swipe->put_IsSwipeNavigationEnabled(FALSE);
  }
  m_controller->put_ZoomFactor(1.0);
  EventRegistrationToken token{};
  m_controller->add_ZoomFactorChanged(
      com::handler<ICoreWebView2ZoomFactorChangedEventHandler>([](ICoreWebView2Controller* sender, IUnknown*) {
        double zoom = 1.0;
        if (SUCCEEDED(sender->get_ZoomFactor(&zoom)) && zoom != 1.0) sender->put_ZoomFactor(1.0);
        return S_OK;
      }).Get(),
      &token);

  const std::wstring script = to_wide(bridge_script(BridgeTransport::web_message));
  m_view->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);

  const std::wstring pages = to_wide(std::string(page_scheme) + "://*");
  m_view->AddWebResourceRequestedFilter(pages.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  m_view->add_WebResourceRequested(com::handler<ICoreWebView2WebResourceRequestedEventHandler>(
                                       [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* arguments) {
                                         serve_page(arguments);
                                         return S_OK;
                                       })
                                       .Get(),
                                   &token);

  m_view->add_NavigationStarting(
      com::handler<ICoreWebView2NavigationStartingEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* arguments) {
            LPWSTR uri = nullptr;
            arguments->get_Uri(&uri);
            const std::string address = to_utf8(com::take_text(uri));
            NavigationKind kind = NavigationKind::ordinary;
            ComPtr<ICoreWebView2NavigationStartingEventArgs3> more;
            COREWEBVIEW2_NAVIGATION_KIND engine_kind{};
            if (SUCCEEDED(ComPtr<ICoreWebView2NavigationStartingEventArgs>(arguments).As(&more)) &&
                SUCCEEDED(more->get_NavigationKind(&engine_kind)) &&
                engine_kind == COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD) {
              kind = NavigationKind::history;
            }
            if (decide_navigation(address, NavigationTarget::main_frame, kind)) {
              m_loading_address = address;
            } else {
              arguments->put_Cancel(TRUE);
            }
            return S_OK;
          })
          .Get(),
      &token);
  m_view->add_FrameNavigationStarting(com::handler<ICoreWebView2NavigationStartingEventHandler>(
                                          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* arguments) {
                                            LPWSTR uri = nullptr;
                                            arguments->get_Uri(&uri);
                                            const std::string address = to_utf8(com::take_text(uri));
                                            if (!decide_navigation(address, NavigationTarget::sub_frame))
                                              arguments->put_Cancel(TRUE);
                                            return S_OK;
                                          })
                                          .Get(),
                                      &token);
  m_view->add_NewWindowRequested(com::handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                     [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* arguments) {
                                       LPWSTR uri = nullptr;
                                       arguments->get_Uri(&uri);
                                       // Never a second window: handled here whatever the guard decides.
                                       (void)decide_navigation(to_utf8(com::take_text(uri)),
                                                               NavigationTarget::new_window);
                                       arguments->put_Handled(TRUE);
                                       return S_OK;
                                     })
                                     .Get(),
                                 &token);
  m_view->add_ContentLoading(
      com::handler<ICoreWebView2ContentLoadingEventHandler>([this](ICoreWebView2*,
                                                                   ICoreWebView2ContentLoadingEventArgs*) {
        // A new document has no listeners yet.
        m_bridge->forget_listeners(config::main_window.label);
        return S_OK;
      }).Get(),
      &token);
  m_view->add_NavigationCompleted(com::handler<ICoreWebView2NavigationCompletedEventHandler>(
                                      [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* arguments) {
                                        BOOL success = TRUE;
                                        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
                                        arguments->get_IsSuccess(&success);
                                        arguments->get_WebErrorStatus(&status);
                                        // A load the shell itself replaced, or one the guard refused, is no failure;
                                        // neither is a page that answered with an HTTP error.
                                        if (success || status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED)
                                          return S_OK;
                                        (void)decide_load_failure(*m_public_main, m_loading_address,
                                                                  web_error_text(status));
                                        return S_OK;
                                      })
                                      .Get(),
                                  &token);
  m_view->add_ProcessFailed(
      com::handler<ICoreWebView2ProcessFailedEventHandler>([this](ICoreWebView2*,
                                                                  ICoreWebView2ProcessFailedEventArgs* arguments) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        arguments->get_ProcessFailedKind(&kind);
        switch (kind) {
          case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            report_web_process_end(*m_public_main, "it crashed");
            break;
          case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            report_web_process_end(*m_public_main, "it stopped responding");
            break;
          case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // The whole web view is gone: a new one is made at the same address, then the
            // recovery policy decides what it shows.
            if (auto current = url()) m_address = *current;
            m_view.Reset();
            m_controller.Reset();
            m_environment.Reset();
            create_web_view();
            report_web_process_end(*m_public_main, "the browser process ended");
            break;
          default:
            // A helper process (GPU, utility, a frame's own process): the engine recovers.
            break;
        }
        return S_OK;
      }).Get(),
      &token);
  m_view->add_PermissionRequested(com::handler<ICoreWebView2PermissionRequestedEventHandler>(
                                      [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* arguments) {
                                        // The till asks for no device or browser permission; none is granted, and the
                                        // user is never asked.
                                        arguments->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                                        return S_OK;
                                      })
                                      .Get(),
                                  &token);
  m_view->add_WebMessageReceived(
      com::handler<ICoreWebView2WebMessageReceivedEventHandler>(
          [this](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* arguments) {
            LPWSTR source = nullptr;
            LPWSTR message = nullptr;
            arguments->get_Source(&source);
            arguments->get_WebMessageAsJson(&message);
            ComPtr<ICoreWebView2> view(sender);
            receive_message(to_utf8(com::take_text(source)), to_utf8(com::take_text(message)),
                            [view](const std::wstring& answer) { view->PostWebMessageAsJson(answer.c_str()); });
            return S_OK;
          })
          .Get(),
      &token);
  m_view->add_WindowCloseRequested(
      com::handler<ICoreWebView2WindowCloseRequestedEventHandler>([this](ICoreWebView2*, IUnknown*) {
        // window.close() from the page is a close request like any other.
        ::PostMessageW(m_window, WM_CLOSE, 0, 0);
        return S_OK;
      }).Get(),
      &token);

  ComPtr<ICoreWebView2_4> frames;
  if (SUCCEEDED(m_view.As(&frames))) {
    frames->add_FrameCreated(
        com::handler<ICoreWebView2FrameCreatedEventHandler>([this](ICoreWebView2*,
                                                                   ICoreWebView2FrameCreatedEventArgs* arguments) {
          ComPtr<ICoreWebView2Frame> frame;
          if (SUCCEEDED(arguments->get_Frame(&frame))) watch_frame(frame.Get());
          return S_OK;
        }).Get(),
        &token);
  }
  ComPtr<ICoreWebView2_11> menus;
  if (SUCCEEDED(m_view.As(&menus))) {
    menus->add_ContextMenuRequested(com::handler<ICoreWebView2ContextMenuRequestedEventHandler>(
                                        [this](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* arguments) {
                                          trim_context_menu(arguments);
                                          return S_OK;
                                        })
                                        .Get(),
                                    &token);
  }
}

void WebView2Shell::watch_frame(ICoreWebView2Frame* frame) {
  ComPtr<ICoreWebView2Frame2> messages;
  if (FAILED(ComPtr<ICoreWebView2Frame>(frame).As(&messages))) return;
  EventRegistrationToken token{};
  // The answer goes back to the frame that asked; one destroyed meanwhile drops it.
  messages->add_WebMessageReceived(
      com::handler<ICoreWebView2FrameWebMessageReceivedEventHandler>(
          [this](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* arguments) {
            LPWSTR source = nullptr;
            LPWSTR message = nullptr;
            arguments->get_Source(&source);
            arguments->get_WebMessageAsJson(&message);
            ComPtr<ICoreWebView2Frame2> reply;
            if (FAILED(ComPtr<ICoreWebView2Frame>(sender).As(&reply))) return S_OK;
            receive_message(to_utf8(com::take_text(source)), to_utf8(com::take_text(message)),
                            [reply](const std::wstring& answer) { reply->PostWebMessageAsJson(answer.c_str()); });
            return S_OK;
          })
          .Get(),
      &token);
}

void WebView2Shell::receive_message(std::string_view source, std::string_view message,
                                    std::function<void(const std::wstring&)> answer) {
  // {"id": n, "command": "...", "arguments": "<JSON text>"}, from the bridge script. The caller's
  // origin is the engine's address of the document that sent it, never anything in the message.
  const Json call = Json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_unsigned()) return;
  const auto id = call["id"].get<std::uint64_t>();
  const std::string command = call.value("command", "");
  const std::string arguments = call.contains("arguments") && call["arguments"].is_string()
                                    ? call["arguments"].get<std::string>()
                                    : std::string();
  auto send = [this, id, answer = std::move(answer)](Result<Json> result) {
    Json reply = result ? Json{{"id", id}, {"ok", *result}} : Json{{"id", id}, {"error", result.error().text}};
    const std::wstring text = to_wide(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
    auto deliver = [answer, text] { answer(text); };
    if (std::this_thread::get_id() == m_main_thread) {
      deliver();
    } else {
      post(deliver);
    }
  };
  m_bridge->dispatch(CallContext{m_public_main, origin_of(source)}, command, arguments, std::move(send));
}

void WebView2Shell::serve_page(ICoreWebView2WebResourceRequestedEventArgs* arguments) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(arguments->get_Request(&request))) return;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  const std::string address = to_utf8(com::take_text(uri));
  const url::Reference parts = url::split(address);
  std::optional<pages::Page> page;
  if (parts.scheme == page_scheme && parts.authority == page_host) page = pages::find(parts.path);

  const std::string_view not_found = "Not Found";
  const auto* bytes = page ? page->bytes.data() : reinterpret_cast<const unsigned char*>(not_found.data());
  const auto size = page ? page->bytes.size() : not_found.size();
  ComPtr<IStream> content;
  content.Attach(::SHCreateMemStream(bytes, static_cast<UINT>(size)));
  const std::wstring headers =
      L"Content-Type: " + to_wide(page ? std::string(page->mime_type) : "text/plain; charset=utf-8");
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (m_environment && SUCCEEDED(m_environment->CreateWebResourceResponse(
                           content.Get(), page ? 200 : 404, page ? L"OK" : L"Not Found", headers.c_str(), &response))) {
    arguments->put_Response(response.Get());
  }
}

void WebView2Shell::trim_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* arguments) {
  // Nothing in the engine's own menu may lead away from the till; the editing entries of text
  // fields (cut, copy, paste, select all, spelling...) stay.
  static constexpr std::wstring_view navigation[] = {L"back",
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
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  if (FAILED(arguments->get_MenuItems(&items))) return;
  UINT32 count = 0;
  items->get_Count(&count);
  bool previous_was_separator = true;
  for (UINT32 index = 0; index < count;) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    if (FAILED(items->GetValueAtIndex(index, &item))) break;
    LPWSTR name = nullptr;
    item->get_Name(&name);
    const std::wstring item_name = com::take_text(name);
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    item->get_Kind(&kind);
    const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    const bool leads_away = std::ranges::find(navigation, item_name) != std::end(navigation);
    // Drop separators left at the start or doubled.
    if (leads_away || (separator && previous_was_separator)) {
      items->RemoveValueAtIndex(index);
      --count;
      continue;
    }
    previous_was_separator = separator;
    ++index;
  }
  while (count > 0) {
    ComPtr<ICoreWebView2ContextMenuItem> last;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    if (FAILED(items->GetValueAtIndex(count - 1, &last)) || FAILED(last->get_Kind(&kind)) ||
        kind != COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) {
      break;
    }
    items->RemoveValueAtIndex(--count);
  }
  // No entry left: no menu at all.
  if (count == 0) arguments->put_Handled(TRUE);
}

std::optional<std::string> WebView2Shell::url() {
  if (!m_view) return m_address.empty() ? std::nullopt : std::optional<std::string>(m_address);
  LPWSTR source = nullptr;
  if (FAILED(m_view->get_Source(&source))) return std::nullopt;
  std::string address = to_utf8(com::take_text(source));
  if (address.empty() || address == "about:blank") return std::nullopt;
  return address;
}

void WebView2Shell::load(const std::string& url) {
  m_address = url;
  if (!m_view) return;  // loaded once the view is there
  const std::wstring wide = to_wide(url);
  m_view->Navigate(wide.c_str());
}

Status WebView2Shell::run_script(std::string_view script) {
  if (!m_view) return fail("the web view is not ready");
  const std::wstring wide = to_wide(script);
  const HRESULT started = m_view->ExecuteScript(wide.c_str(), nullptr);
  if (FAILED(started)) return fail("could not run script in the page: " + hresult_text(started));
  return {};
}

// --- the runtime is missing ------------------------------------------------------------------

void WebView2Shell::web_view_unavailable(HRESULT result) {
  if (m_notice != nullptr) return;
  const bool missing = result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::wstring text;
  if (missing) {
    log::error(log::target::window, "the WebView2 runtime is not installed: {}", hresult_text(result));
    text =
        L"Tavoro POS needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\r\n\r\n"
        L"Install the Microsoft Edge WebView2 Runtime, then start Tavoro POS again.";
  } else {
    log::error(log::target::window, "the web view could not be created: {}", hresult_text(result));
    text = L"Tavoro POS could not start the Microsoft Edge WebView2 Runtime: " + to_wide(hresult_text(result)) +
           L"\r\n\r\nInstalling the Microsoft Edge WebView2 Runtime again may help.";
  }

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW notice{};
  notice.cbSize = sizeof notice;
  notice.lpfnWndProc = notice_procedure;
  notice.hInstance = instance;
  notice.hIcon = m_icon;
  notice.hIconSm = m_icon;
  notice.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  notice.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  notice.lpszClassName = notice_class;
  ::RegisterClassExW(&notice);  // or registered before, by an earlier shell of this process

  const UINT dpi = ::GetDpiForWindow(m_window);
  auto scaled = [dpi](int logical) { return ::MulDiv(logical, dpi != 0 ? static_cast<int>(dpi) : 96, 96); };
  const int width = scaled(560);
  const int height = scaled(230);
  HMONITOR monitor = ::MonitorFromWindow(m_window, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ::GetMonitorInfoW(monitor, &info);
  const int left = (info.rcWork.left + info.rcWork.right - width) / 2;
  const int top = (info.rcWork.top + info.rcWork.bottom - height) / 2;
  const std::wstring title = to_wide(config::main_window.title);
  const bool shown = ::IsWindowVisible(m_window) != 0;
  m_notice =
      ::CreateWindowExW(WS_EX_DLGMODALFRAME, notice_class, title.c_str(), WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, left,
                        top, width, height, nullptr, nullptr, instance, this);
  if (m_notice == nullptr) {
    // Not even a plain window: nothing can be shown, so the program ends.
    exit(1);
    return;
  }
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  HFONT font = ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)
                   ? ::CreateFontIndirectW(&metrics.lfMessageFont)
                   : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  RECT client{};
  ::GetClientRect(m_notice, &client);
  const int margin = scaled(16);
  HWND label = ::CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, margin, margin,
                                 client.right - 2 * margin, client.bottom - 3 * margin - scaled(28), m_notice, nullptr,
                                 instance, nullptr);
  HWND button = ::CreateWindowExW(0, L"BUTTON", L"Exit", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                  client.right - margin - scaled(96), client.bottom - margin - scaled(28), scaled(96),
                                  scaled(28), m_notice, reinterpret_cast<HMENU>(notice_exit_button), instance, nullptr);
  ::SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  ::SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  // The notice stands in for the main window from now on: a blank full-screen window helps nobody.
  ::ShowWindow(m_window, SW_HIDE);
  if (shown || !m_exit_requested.load()) {
    ::ShowWindow(m_notice, SW_SHOW);
    ::SetForegroundWindow(m_notice);
    ::SetFocus(button);
  }
}

LRESULT CALLBACK WebView2Shell::notice_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* creation = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* shell = reinterpret_cast<WebView2Shell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (shell != nullptr && ((message == WM_COMMAND && LOWORD(wparam) == notice_exit_button) || message == WM_CLOSE)) {
    // Ending the process closes the job object, which ends a till server started meanwhile.
    log::info(log::target::window, "the web view notice was closed; quitting");
    ::ShowWindow(window, SW_HIDE);
    shell->exit(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// --- tray and opener ---------------------------------------------------------------------------

Status WebView2Shell::create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                                       std::function<void(TrayEvent)> on_icon) {
  return on_main<void>(
      [&]() -> Status { return m_tray->create(settings, m_icon, std::move(on_menu), std::move(on_icon)); });
}

Status WebView2Shell::open_url_impl(std::string_view url) {
  const std::wstring target = to_wide(url);
  const auto started =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Above 32 is success.
  if (started <= 32) return fail("could not open " + std::string(url) + ": error " + std::to_string(started));
  return {};
}

Status WebView2Shell::open_folder_impl(std::string_view path) {
  const std::wstring folder = std::filesystem::path(to_wide(path)).make_preferred().native();
  const auto started =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (started <= 32) return fail("could not open " + std::string(path) + ": error " + std::to_string(started));
  return {};
}

Status WebView2Shell::reveal_item_impl(std::string_view path) {
  // Explorer selects the item in its folder.
  const std::wstring item = std::filesystem::path(to_wide(path)).make_preferred().native();
  const std::wstring parameters = L"/select,\"" + item + L"\"";
  const auto started = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", L"explorer.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL));
  if (started > 32) return {};
  return open_folder(std::filesystem::path(to_wide(path)).parent_path().string());
}

}  // namespace

WebViewEnvironmentFactory system_web_view_environment() {
  return [](const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
    using Create = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    auto folder = platform::executable_folder();
    if (!folder) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto entry = platform::module_symbol(*folder / "WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions");
    if (!entry) {
      log::error(log::target::window, "WebView2Loader.dll could not be loaded: {}", entry.error().text);
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    return reinterpret_cast<Create>(*entry)(nullptr, user_data_folder.empty() ? nullptr : user_data_folder.c_str(),
                                            options, done);
  };
}

int run_webview2_shell(ToolkitStart& start, WebViewEnvironmentFactory environment) {
  // The web view lives in a single-threaded apartment on this thread.
  const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(apartment)) {
    log::error(log::target::window, "the window shell could not start COM: {}", hresult_text(apartment));
    return 1;
  }
  // Other threads may still hold the shell when the loop ends, so it lives as long as the
  // process does.
  auto* shell = new WebView2Shell(std::move(*start.slot), *start.stand_in, std::move(environment));
  const std::string first_page = start.stand_in->main_window().first_page();
  if (auto made = shell->create_windows(first_page); !made) {
    log::error(log::target::window, "{}", made.error().text);
    return 1;
  }
  start.take_over(*shell, first_page);
  return shell->run_loop();
}

}  // namespace tavoro::window

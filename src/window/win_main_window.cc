// The WebView2 backend's main window: the Win32 window, its frame from the compiled-in settings,
// full-screen on its monitor, its operations and the messages it hands to the shell.
#include "window/win_main_window.h"

#include <string>

#include "config/app_config.h"
#include "platform/win_support.h"
#include "window/icons.h"
#include "window/win_window.h"

namespace tavoro::window {
namespace {

using platform::win::to_utf8;
using platform::win::to_wide;

// Class name shared by the registration and the CreateWindowExW call in create(); the two must
// match for the window to be created.
constexpr wchar_t main_class[] = L"TavoroPosMainWindow";

// The default window icon compiled into the program, 16 x 16 RGBA, as a Windows icon.
HICON make_default_icon() {
  // Exactly 16 × 16 × 4 = 1024 bytes are expected; any other size returns nullptr, and create()
  // then ends up with no icon at all.
  const std::string_view rgba = icon_bytes("16x16.rgba");
  if (rgba.size() != 16 * 16 * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = 16;
  header.bV5Height = -16;  // top-down, as the bytes are stored
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  // With BI_BITFIELDS and these masks, each 32-bit pixel is read as ARGB, which in little-endian
  // memory is the byte order B, G, R, A.
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  // The screen DC is needed only for CreateDIBSection and is released straight after, whether or
  // not the section was made.
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour =
      ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* pixels = static_cast<unsigned char*>(bits);
  // Bytes 0 and 2 of each pixel are swapped, while green and alpha stay in place. For example,
  // opaque red ff 00 00 ff becomes 00 00 ff ff.
  for (std::size_t i = 0; i < 16 * 16; ++i) {  // RGBA to BGRA
    pixels[i * 4 + 0] = static_cast<unsigned char>(rgba[i * 4 + 2]);
    pixels[i * 4 + 1] = static_cast<unsigned char>(rgba[i * 4 + 1]);
    pixels[i * 4 + 2] = static_cast<unsigned char>(rgba[i * 4 + 0]);
    pixels[i * 4 + 3] = static_cast<unsigned char>(rgba[i * 4 + 3]);
  }
  HBITMAP mask = ::CreateBitmap(16, 16, 1, 1, nullptr);
  // TRUE makes this an icon rather than a cursor, so the zero hotspot is ignored.
  ICONINFO info{TRUE, 0, 0, mask, colour};
  // CreateIconIndirect copies both bitmaps, so they are deleted here and the caller owns only the
  // returned HICON.
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(colour);
  return icon;
}

// The window's frame from the compiled-in settings: frameless or with a caption and the
// buttons the settings allow; full-screen is always frameless.
DWORD window_style(bool fullscreen) {
  const auto& settings = config::main_window;
  if (fullscreen || !settings.decorations) return WS_POPUP | WS_CLIPCHILDREN;
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  if (settings.resizable) style |= WS_THICKFRAME;
  if (settings.minimizable) style |= WS_MINIMIZEBOX;
  if (settings.maximizable) style |= WS_MAXIMIZEBOX;
  return style;
}

// Topmost comes from always_on_top, and a tool window keeps the window off the taskbar.
DWORD window_extended_style() {
  const auto& settings = config::main_window;
  DWORD style = 0;
  if (settings.always_on_top) style |= WS_EX_TOPMOST;
  if (settings.skip_taskbar) style |= WS_EX_TOOLWINDOW;
  return style;
}

}  // namespace

// Icons are loaded before the class is registered because the class takes the large icon. `this`
// is passed as the creation parameter so that procedure can find the object from WM_NCCREATE on.
Status Win32MainWindow::create() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // Resource 1 of the executable is preferred, and the compiled-in bitmap is used only when that
  // resource is missing.
  m_icon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (m_icon == nullptr) m_icon = make_default_icon();
  // The title bar's and the tray's icon, drawn at the small size rather than scaled down.
  m_small_icon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                                  LR_DEFAULTCOLOR));
  // Without a small-size resource, the large icon is reused and Windows scales it down.
  if (m_small_icon == nullptr) m_small_icon = m_icon;
  if (!register_window_class(main_class, procedure, m_icon, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)))) {
    return platform::win::fail_last_error("could not register the window classes");
  }
  const std::wstring title = to_wide(config::main_window.title);
  // The window starts at the default position with the configured size. set_fullscreen then runs
  // immediately and places it again either way.
  m_window = ::CreateWindowExW(window_extended_style(), main_class, title.c_str(), window_style(false), CW_USEDEFAULT,
                               CW_USEDEFAULT, config::main_window.width, config::main_window.height, nullptr, nullptr,
                               instance, this);
  // m_window is assigned only after CreateWindowExW returns, so every message sent during creation
  // goes to DefWindowProcW (see procedure).
  if (m_window == nullptr) return platform::win::fail_last_error("could not create the window");
  (void)set_fullscreen(config::main_window.fullscreen);
  ::SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_small_icon));
  return {};
}

// Clearing m_window makes a second call do nothing.
void Win32MainWindow::destroy() {
  if (m_window != nullptr) ::DestroyWindow(m_window);
  m_window = nullptr;
}

LRESULT CALLBACK Win32MainWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE comes among the first messages. Any message before it reads a user-data value of
  // zero, which the null check below handles.
  if (message == WM_NCCREATE) {
    auto* creation = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // Until creation has returned, the window is not yet the program's to handle.
  if (self == nullptr || self->m_window != window) return ::DefWindowProcW(window, message, wparam, lparam);
  return self->on_message(message, wparam, lparam);
}

LRESULT Win32MainWindow::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      // The flag is true only for restored or maximized sizes, so minimizing reports false.
      m_events.resized(wparam == SIZE_RESTORED || wparam == SIZE_MAXIMIZED);
      return 0;
    case WM_MOVE:
      m_events.moved();
      return 0;
    case WM_DISPLAYCHANGE:
      // Another resolution or monitor layout: the full-screen window covers its monitor again.
      if (m_fullscreen) (void)set_fullscreen(true);
      return 0;
    case WM_ACTIVATE:
      // Both WA_ACTIVE and WA_CLICKACTIVE count as activation, and deactivation is not reported.
      if (LOWORD(wparam) != WA_INACTIVE) m_events.activated();
      return 0;
    case WM_DPICHANGED:
      if (!m_fullscreen) {
        // lparam is the rectangle Windows suggests for the new DPI. A full-screen window instead
        // refits its monitor.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(m_window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      } else {
        (void)set_fullscreen(true);
      }
      return 0;
    case WM_CLOSE:
      m_events.close_requested();
      return 0;
    default:
      // Here m_window equals the window procedure's handle, because procedure only forwards
      // messages for that handle.
      return ::DefWindowProcW(m_window, message, wparam, lparam);
  }
}

// Show, hide, minimize, restore and focus act on `shown`, while full-screen always acts on
// m_window.
Status Win32MainWindow::change(WindowChange change, HWND shown) {
  switch (change) {
    case WindowChange::show:
      ::ShowWindow(shown, SW_SHOW);
      return {};
    case WindowChange::hide:
      ::ShowWindow(shown, SW_HIDE);
      return {};
    case WindowChange::minimize:
      ::ShowWindow(shown, SW_MINIMIZE);
      return {};
    case WindowChange::unminimize:
      ::ShowWindow(shown, SW_RESTORE);
      return {};
    case WindowChange::enter_fullscreen:
    case WindowChange::leave_fullscreen:
      return set_fullscreen(change == WindowChange::enter_fullscreen);
    case WindowChange::focus:
      // Focus fails rather than bringing an invisible window forward.
      if (!::IsWindowVisible(shown)) return fail("the window is not on screen");
      ::SetForegroundWindow(shown);
      return {};
  }
  // Reached only for a value outside the listed enumerators.
  return fail("unknown window change");
}

// Visibility and minimized state are read from `shown`, and everything else comes from m_window.
WindowDetails Win32MainWindow::read_details(HWND shown) const {
  HWND window = m_window;
  WindowDetails details;
  // Titles longer than 255 characters are cut off, leaving room for the terminating null.
  wchar_t title[256] = {};
  ::GetWindowTextW(window, title, static_cast<int>(std::size(title)));
  details.title = to_utf8(title);
  details.visible = ::IsWindowVisible(shown) != 0;
  details.minimized = ::IsIconic(shown) != 0;
  details.maximized = ::IsZoomed(window) != 0;
  details.fullscreen = m_fullscreen;
  details.focused = ::GetForegroundWindow() == window;
  // WS_CAPTION spans two style bits, so both must be set. A WS_POPUP frame reads as not decorated.
  details.decorated = (::GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
  details.scale_factor = dpi_scale(window);
  auto logical = [window](LONG physical) { return to_logical(window, physical); };
  RECT client{};
  ::GetClientRect(window, &client);
  // Converting the client origin (0, 0) to screen coordinates gives the inner position. The window
  // rectangle gives the outer one.
  POINT origin{0, 0};
  ::ClientToScreen(window, &origin);
  RECT outer{};
  ::GetWindowRect(window, &outer);
  details.inner_size = {logical(client.right - client.left), logical(client.bottom - client.top)};
  details.inner_position = {logical(origin.x), logical(origin.y)};
  details.outer_size = {logical(outer.right - outer.left), logical(outer.bottom - outer.top)};
  details.outer_position = {logical(outer.left), logical(outer.top)};
  return details;
}

Status Win32MainWindow::set_fullscreen(bool fullscreen) {
  // A window that lies on no monitor is placed on the primary one.
  HMONITOR monitor = ::MonitorFromWindow(m_window, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  // If the monitor cannot be read, both m_fullscreen and the style are left unchanged.
  if (!::GetMonitorInfoW(monitor, &info)) return fail("could not read the monitor's size");
  m_fullscreen = fullscreen;
  // window_style never includes WS_VISIBLE, so the current bit is carried over. Otherwise,
  // replacing the style would drop it.
  const LONG_PTR visible = ::GetWindowLongPtrW(m_window, GWL_STYLE) & WS_VISIBLE;
  ::SetWindowLongPtrW(m_window, GWL_STYLE, static_cast<LONG_PTR>(window_style(fullscreen)) | visible);
  if (fullscreen) {
    // rcMonitor covers the whole monitor, including any taskbar, whereas the windowed case below
    // uses rcWork, which excludes it.
    const RECT& screen = info.rcMonitor;
    ::SetWindowPos(m_window, HWND_TOP, screen.left, screen.top, screen.right - screen.left, screen.bottom - screen.top,
                   SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return {};
  }
  // The compiled-in size in logical pixels, at the work area's top left.
  ::SetWindowPos(m_window, nullptr, info.rcWork.left, info.rcWork.top, to_physical(m_window, config::main_window.width),
                 to_physical(m_window, config::main_window.height), SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return {};
}

}  // namespace tavoro::window

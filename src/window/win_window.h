// Small helpers of the WebView2 backend's plain Win32 windows: logical pixels (the compiled-in
// sizes and the pages' answers are logical pixels, a window's own coordinates physical ones at
// its monitor's DPI, 96 being one logical pixel) and the registration of a window class.
// Main thread.
#pragma once

#include <windows.h>

namespace tavoro::window {

inline double dpi_scale(HWND window) {
  const UINT dpi = ::GetDpiForWindow(window);
  return dpi != 0 ? dpi / 96.0 : 1.0;
}

inline int to_physical(HWND window, int logical) { return static_cast<int>(logical * dpi_scale(window) + 0.5); }

inline int to_logical(HWND window, LONG physical) { return static_cast<int>(physical / dpi_scale(window) + 0.5); }

// A window class of the program; one registered before (by an earlier shell of this process)
// serves again.
inline bool register_window_class(const wchar_t* name, WNDPROC procedure, HICON icon, HBRUSH background) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hIcon = icon;
  window_class.hIconSm = icon;
  window_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground = background;
  window_class.lpszClassName = name;
  return ::RegisterClassExW(&window_class) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace tavoro::window

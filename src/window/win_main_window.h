// The WebView2 backend's main window as Win32 sees it: a top-level window built from the
// compiled-in settings (frameless, a WS_POPUP covering its monitor while full-screen; else a
// captioned window with the buttons the settings allow), its icons, its full-screen state, its
// operations and the messages it hands on. The web view inside it, and the notice that may stand
// in for it, are the shell's (webview2_shell.cc). Main thread.
#pragma once

#include <windows.h>

#include <functional>

#include "common/error.h"
#include "window/window_shell.h"

namespace tavoro::window {

class Win32MainWindow {
 public:
  // What the window tells the shell, on the main thread.
  struct Events {
    // The client area changed; `restored` when the window came back from minimised.
    std::function<void(bool restored)> resized;
    std::function<void()> moved;
    std::function<void()> activated;
    // The user asked to close it (its close button, Alt+F4, the taskbar).
    std::function<void()> close_requested;
  };

  explicit Win32MainWindow(Events events) : m_events(std::move(events)) {}
  Win32MainWindow(const Win32MainWindow&) = delete;
  Win32MainWindow& operator=(const Win32MainWindow&) = delete;

  // Loads the icons, registers the class and creates the window, hidden, full-screen as the
  // settings say.
  Status create();
  // Destroys the window; once the loop has ended.
  void destroy();

  HWND hwnd() const { return m_window; }
  // The program's icon, and the one drawn at the small size (title bar, tray).
  HICON icon() const { return m_icon; }
  HICON small_icon() const { return m_small_icon; }

  // `shown` is the window the user sees as the program: this one, or the notice standing in.
  Status change(WindowChange change, HWND shown);
  // In logical pixels, as on every backend.
  WindowDetails read_details(HWND shown) const;

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
  Status set_fullscreen(bool fullscreen);

  const Events m_events;
  HWND m_window = nullptr;
  HICON m_icon = nullptr;
  HICON m_small_icon = nullptr;
  bool m_fullscreen = false;
};

}  // namespace tavoro::window

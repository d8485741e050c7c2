// The tray icon on Windows: Shell_NotifyIconW at version 4, with a tooltip and a menu of items.
// With version 4 one click arrives twice (WM_LBUTTONUP and NIN_SELECT, WM_RBUTTONUP and
// WM_CONTEXTMENU); only NIN_SELECT, NIN_KEYSELECT and WM_CONTEXTMENU are acted on, so the menu
// opens once per click. The item chosen is handed on after the menu's own loop has returned,
// so a handler may end the program.
// Main thread only: the owner window's procedure hands its tray messages to handle().
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "window/window_shell.h"

namespace tavoro::window {

class NotifyIcon {
 public:
  // The owner's message for the icon's events.
  static constexpr UINT callback_message = WM_APP + 1;

  explicit NotifyIcon(HWND owner) : m_owner(owner) {}
  ~NotifyIcon();
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  // Shows the icon; "the tray icon exists already" the second time. An icon the taskbar refused
  // (at login, before Explorer is ready) is still wanted: it is added when the taskbar comes.
  Status create(const TraySettings& settings, HICON icon, std::function<void(std::string_view)> on_menu,
                std::function<void(TrayEvent)> on_icon);
  // The owner got callback_message.
  void handle(WPARAM wparam, LPARAM lparam);
  // The taskbar was made (Explorer started late, or again): a wanted icon is added again.
  void add_again();
  // The owner got this message when the taskbar was made again.
  static UINT taskbar_created_message();

 private:
  Status add();
  void open_menu(POINT anchor);

  const HWND m_owner;
  bool m_wanted = false;
  bool m_added = false;
  HICON m_icon = nullptr;
  std::wstring m_tooltip;
  std::vector<TrayMenuItem> m_items;
  std::function<void(std::string_view)> m_on_menu;
  std::function<void(TrayEvent)> m_on_icon;
};

}  // namespace tavoro::window

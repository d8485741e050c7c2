/*
 * Keeps one tray icon for the owner window. create stores the icon, tooltip, menu items and two
 * handlers, marks the icon wanted and adds it through add(), which registers it with the shell and
 * switches it to version 4. The owner passes callback_message to handle, which opens a popup menu
 * built from the stored items and hands the chosen item's id to the menu handler. add_again
 * re-adds a wanted icon when the taskbar is made again; m_wanted records that create ran, m_added
 * that the shell holds the icon now, and the destructor deletes it only in that case.
 */
#include "window/notify_icon.h"

#include <shellapi.h>
#include <windowsx.h>

#include "common/log.h"
#include "platform/win_support.h"

namespace tavoro::window {
namespace {

constexpr UINT icon_id = 1;
// Menu command identifiers are the item's place in the menu plus this (0 means "no choice").
constexpr UINT first_command = 1;

// Every call starts from the same owner and icon_id, so add, set-version and delete all name the
// same icon.
NOTIFYICONDATAW icon_data(HWND owner) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = icon_id;
  return data;
}

}  // namespace

NotifyIcon::~NotifyIcon() {
  if (!m_added) return;
  NOTIFYICONDATAW data = icon_data(m_owner);
  ::Shell_NotifyIconW(NIM_DELETE, &data);
}

UINT NotifyIcon::taskbar_created_message() {
  // The function-local static registers the name once per process; later calls return the stored
  // value.
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

Status NotifyIcon::create(const TraySettings& settings, HICON icon, std::function<void(std::string_view)> on_menu,
                          std::function<void(TrayEvent)> on_icon) {
  if (m_wanted) return fail("the tray icon exists already");
  m_wanted = true;
  m_icon = icon;
  m_tooltip = platform::win::to_wide(settings.tooltip);
  m_items = settings.menu;
  m_on_menu = std::move(on_menu);
  m_on_icon = std::move(on_icon);
  return add();
}

Status NotifyIcon::add() {
  NOTIFYICONDATAW data = icon_data(m_owner);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = callback_message;
  data.hIcon = m_icon;
  // At most one character fewer than szTip holds is copied, so the zeroed last slot keeps the text
  // terminated; a longer tooltip is cut short.
  m_tooltip.substr(0, std::size(data.szTip) - 1).copy(data.szTip, std::size(data.szTip) - 1);
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) return fail("the system refused the tray icon");
  data.uVersion = NOTIFYICON_VERSION_4;
  // When version 4 is refused the icon is deleted again, so m_added stays false and the destructor
  // has nothing to remove.
  if (!::Shell_NotifyIconW(NIM_SETVERSION, &data)) {
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    return fail("the tray refused version 4 of the icon interface");
  }
  m_added = true;
  return {};
}

void NotifyIcon::add_again() {
  if (!m_wanted) return;
  // A new taskbar no longer holds the old icon, so m_added is cleared first; if add then fails,
  // the destructor sends no delete.
  m_added = false;
  if (auto added = add(); !added) log::warn(log::target::window, "the tray icon could not be added: {}", added.error().text);
}

void NotifyIcon::handle(WPARAM wparam, LPARAM lparam) {
  // Version 4: the event in the low word of lparam, the anchor point in wparam.
  const UINT event = LOWORD(lparam);
  // The signed macros keep negative coordinates negative, as on a monitor to the left of the
  // primary one.
  const POINT anchor{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
  switch (event) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      if (m_on_icon) m_on_icon(TrayEvent::left_click_released);
      open_menu(anchor);
      break;
    case WM_CONTEXTMENU:
      if (m_on_icon) m_on_icon(TrayEvent::other);
      open_menu(anchor);
      break;
    default:
      break;
  }
}

void NotifyIcon::open_menu(POINT anchor) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  for (UINT place = 0; place < m_items.size(); ++place) {
    const std::wstring text = platform::win::to_wide(m_items[place].text);
    ::AppendMenuW(menu, MF_STRING, first_command + place, text.c_str());
  }
  // Without the owner in the foreground the menu stays open when the user clicks elsewhere.
  ::SetForegroundWindow(m_owner);
  // The menu's horizontal side follows the system's menu drop alignment setting.
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  // TPM_RETURNCMD makes the call return the chosen identifier, or 0 when the menu is dismissed;
  // TPM_NONOTIFY sends no WM_COMMAND for it.
  const auto chosen = static_cast<UINT>(
      ::TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, anchor.x,
                         anchor.y, m_owner, nullptr));
  ::PostMessageW(m_owner, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  // The first test keeps the unsigned subtraction from wrapping: with three items, 2 gives index
  // 1, 4 fails the size test and 0 fails the first.
  if (chosen >= first_command && chosen - first_command < m_items.size() && m_on_menu) {
    // A copy: the handler may replace the menu.
    const std::string id = m_items[chosen - first_command].id;
    m_on_menu(id);
  }
}

}  // namespace tavoro::window

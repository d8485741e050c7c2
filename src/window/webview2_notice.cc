// The notice window of the WebView2 backend.
#include "window/webview2_notice.h"

#include <fmt/format.h>

#include "common/log.h"
#include "config/app_config.h"
#include "platform/win_support.h"
#include "window/win_window.h"

namespace tavoro::window {
namespace {

using platform::win::to_wide;

constexpr wchar_t notice_class[] = L"TavoroPosNotice";
// The button ids travel as each button's HMENU and come back in the low word of WM_COMMAND's
// wparam.
constexpr int exit_button = 1;
constexpr int try_again_button = 2;

// The NoticeButtons pointer arrives as lpCreateParams and is kept in GWLP_USERDATA from
// WM_NCCREATE on. Messages handled before then find null and go straight to DefWindowProcW.
LRESULT CALLBACK notice_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* creation = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* buttons = reinterpret_cast<NoticeButtons*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // Exit and closing the window take one path: the notice is hidden before exit runs. Answering
  // WM_CLOSE with 0 keeps DefWindowProcW from destroying the window, which leaves that to the
  // handler.
  if (buttons != nullptr && ((message == WM_COMMAND && LOWORD(wparam) == exit_button) || message == WM_CLOSE)) {
    log::info(log::target::window, "the web view notice was closed; quitting");
    ::ShowWindow(window, SW_HIDE);
    buttons->exit();
    return 0;
  }
  if (buttons != nullptr && message == WM_COMMAND && LOWORD(wparam) == try_again_button) {
    log::info(log::target::window, "the web view notice asked to try again");
    // A copy: the handler destroys the notice, and with it the buttons' handlers.
    auto try_again = buttons->try_again;
    // After try_again the window and the buttons may be gone, so nothing here touches `buttons`
    // again.
    try_again();
    return 0;
  }
  // WM_NCDESTROY is the window's last message, so the handlers are freed here; userdata is cleared
  // first, and any later lookup finds null.
  if (buttons != nullptr && message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete buttons;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// The system's words for the code when it has any, else the code in hex, padded to eight digits:
// 0x5 gives "error 0x00000005".
std::string hresult_text(HRESULT result) {
  std::string text = platform::win::system_message(static_cast<unsigned long>(result));
  return text.empty() ? fmt::format("error 0x{:08x}", static_cast<unsigned long>(result)) : text;
}

std::wstring web_view_notice_text(HRESULT failure) {
  // The same code system_web_view_environment answers when the loader is missing, so a missing
  // loader reads as a missing runtime.
  if (failure == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    log::error(log::target::window, "the WebView2 runtime is not installed: {}", hresult_text(failure));
    return L"Tavoro POS needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\r\n\r\n"
           L"Install the Microsoft Edge WebView2 Runtime, then start Tavoro POS again.";
  }
  log::error(log::target::window, "the web view could not be created: {}", hresult_text(failure));
  return L"Tavoro POS could not start the Microsoft Edge WebView2 Runtime: " + to_wide(hresult_text(failure)) +
         L"\r\n\r\nInstalling the Microsoft Edge WebView2 Runtime again may help.";
}

HWND create_web_view_notice(HWND main_window, HICON icon, const std::wstring& text, NoticeButtons buttons) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // A failed registration returns before anything is allocated.
  if (!register_window_class(notice_class, notice_procedure, icon, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1))) {
    return nullptr;
  }

  // Sizes are written in logical units and turned into physical ones through to_physical for the
  // main window.
  auto scaled = [main_window](int logical) { return to_physical(main_window, logical); };
  const int width = scaled(560);
  const int height = scaled(230);
  HMONITOR monitor = ::MonitorFromWindow(main_window, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ::GetMonitorInfoW(monitor, &info);
  // Centred in the monitor's work area: a work area from 0 to 1920 and a width of 560 give left =
  // (0 + 1920 - 560) / 2 = 680.
  const int left = (info.rcWork.left + info.rcWork.right - width) / 2;
  const int top = (info.rcWork.top + info.rcWork.bottom - height) / 2;
  const std::wstring title = to_wide(config::main_window.title);
  // The window owns the handlers once it exists and frees them at WM_NCDESTROY; when no window is
  // made, they are freed here.
  auto* handlers = new NoticeButtons(std::move(buttons));
  HWND window = ::CreateWindowExW(WS_EX_DLGMODALFRAME, notice_class, title.c_str(),
                                  WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, left, top, width, height, nullptr, nullptr,
                                  instance, handlers);
  if (window == nullptr) {
    delete handlers;
    return nullptr;
  }
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  // The system's message font, else the stock GUI font.
  HFONT font = ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)
                   ? ::CreateFontIndirectW(&metrics.lfMessageFont)
                   : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  RECT client{};
  ::GetClientRect(window, &client);
  // The label fills the space above the button row, one margin clear of it: with a scale of 1 and
  // a client height of 191, buttons start at 191 - 16 - 28 = 147, and the label runs from 16 to 16
  // + 115 = 131.
  const int margin = scaled(16);
  HWND label = ::CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, margin, margin,
                                 client.right - 2 * margin, client.bottom - 3 * margin - scaled(28), window, nullptr,
                                 instance, nullptr);
  const int button_top = client.bottom - margin - scaled(28);
  HWND exit = ::CreateWindowExW(0, L"BUTTON", L"Exit", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                client.right - margin - scaled(96), button_top, scaled(96), scaled(28), window,
                                reinterpret_cast<HMENU>(exit_button), instance, nullptr);
  // Try again sits to the left of Exit, eight units apart, both flush with the bottom margin.
  HWND try_again = ::CreateWindowExW(0, L"BUTTON", L"Try again", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                                     client.right - margin - scaled(96) - scaled(8) - scaled(112), button_top,
                                     scaled(112), scaled(28), window, reinterpret_cast<HMENU>(try_again_button),
                                     instance, nullptr);
  // TRUE has each control redraw in the new font.
  for (HWND control : {label, exit, try_again}) ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  // Returned without WS_VISIBLE, so the caller decides when the notice is shown.
  return window;
}

}  // namespace tavoro::window

// The plain window that stands in for the main window when there is no web view: it says why in
// words (the WebView2 runtime is not installed, or could not be started) and has two buttons,
// Try again and Exit; and the words for such failures. Main thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace tavoro::window {

// A failure of the system or the runtime in the system's words, else its number.
std::string hresult_text(HRESULT result);

// The notice's words for the failure to make the web view; logs the failure.
std::wstring web_view_notice_text(HRESULT failure);

struct NoticeButtons {
  std::function<void()> try_again;
  std::function<void()> exit;  // also when the notice is closed
};

// Creates the notice (hidden), centred on the main window's monitor with the main window's title
// and icon. Nothing when not even a plain window can be made.
HWND create_web_view_notice(HWND main_window, HICON icon, const std::wstring& text, NoticeButtons buttons);

}  // namespace tavoro::window

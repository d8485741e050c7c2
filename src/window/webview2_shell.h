// The WebView2 window shell (Windows): the main window, a full-screen frameless WS_POPUP
// holding the system's WebView2 web view, with the local pages, the page bridge, the
// navigation and close hooks, the tray, the single-instance hand-over, the opener and the event
// loop. Where the web view cannot be made (no runtime installed), a plain window says so.
// Run on the process's main thread, which it makes a single-threaded COM apartment; every
// public method of the shell may then be called from any thread (see window_shell.h).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "WebView2.h"
#include "window/toolkit_module.h"

namespace tavoro::window {

// Where the backend asks for its web view's environment: in the program, the system's
// WebView2 runtime through WebView2Loader.dll beside it; in the tests, a stand-in. Called on
// the main thread; `done` is called on it later (or not at all when this fails at once).
using WebViewEnvironmentFactory =
    std::function<HRESULT(const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

// The system's runtime through WebView2Loader.dll in the program's folder. A missing loader
// answers as a missing runtime does (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).
WebViewEnvironmentFactory system_web_view_environment();

// Builds the main window, lets its shell take over from the stand-in and runs the event loop;
// returns the code given to WindowShell::exit.
int run_webview2_shell(ToolkitStart& start, WebViewEnvironmentFactory environment);

}  // namespace tavoro::window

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
#include "window/webview2_environment.h"
#include "window/webview2_policy.h"

namespace tavoro::window {

// Builds the main window, lets its shell take over from the deferred shell and runs the event loop;
// returns the code given to WindowShell::exit.
// `now` times the runtime's reports of a page that stopped responding.
int run_webview2_shell(ToolkitStart& start, WebViewEnvironmentFactory environment,
                       SteadyNow now = UnresponsiveWatch::Clock::now);

}  // namespace tavoro::window

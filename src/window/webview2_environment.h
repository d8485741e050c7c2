// Where the WebView2 backend's web view comes from: the environment's options (the page scheme
// registered with its host, so that the local pages have the origin tavoro://pages.invalid, as on
// every backend, and the bridge's scheme, open to the origins the page grant names) and the factory that makes the environment, in the program the system's
// runtime through WebView2Loader.dll beside it, in the tests a stand-in. Main thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "WebView2.h"
#include "window/webview2_com.h"

namespace tavoro::window {

// Asks for the web view's environment; `done` is called on the main thread later (or not at all
// when this fails at once).
using WebViewEnvironmentFactory =
    std::function<HRESULT(const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

// The system's runtime through WebView2Loader.dll in the program's folder. A missing loader
// answers as a missing runtime does (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).
WebViewEnvironmentFactory system_web_view_environment();

// The options every environment of the shell is made with.
com::ComPtr<ICoreWebView2EnvironmentOptions> environment_options();

}  // namespace tavoro::window

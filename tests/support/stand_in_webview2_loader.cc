// A stand-in WebView2Loader.dll: its one entry point hands the program the stand-in web view
// of stand_in_webview2.h instead of the system's runtime, which cannot run under wine. Put in
// place of the real loader beside an installed program, it lets the installer's test see the
// real program's window on a display; each navigation is appended to stand-in-navigations.txt in
// the web view's data folder, where the test reads which page the program reached. Never part
// of a release.
#include <windows.h>

#include "stand_in_webview2.h"

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR /*browser_executable_folder*/, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  // Lives as long as the process, as the runtime's objects do for the program.
  static auto* web_view = new tavoro::testing::StandInWebView();
  const std::wstring data_folder = user_data_folder != nullptr ? user_data_folder : L"";
  if (!data_folder.empty()) {
    // The runtime makes its data folder; the stand-in makes it for its record.
    std::error_code ignored;
    std::filesystem::create_directories(data_folder, ignored);
    web_view->record_navigations_in(std::filesystem::path(data_folder) / "stand-in-navigations.txt");
  }
  return web_view->factory()(data_folder, options, done);
}

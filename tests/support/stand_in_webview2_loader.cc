// A stand-in WebView2Loader.dll: its one entry point hands the program the stand-in web view
// of stand_in_webview2.h instead of the system's runtime, which cannot run under wine. Put in
// place of the real loader beside an installed program, it lets the installer's test see the
// real program's window on a display; each navigation is appended to stand-in-navigations.txt in
// the web view's data folder, where the test reads which page the program reached. A test speaks
// as the page through stand-in-calls.txt in that folder: each line the calling document's origin,
// the command and its arguments as JSON, separated by spaces, as the bridge script's request
// carries them; the file is taken whole and its calls made on the program's main thread. Never
// part of a release.
#include <windows.h>

#include <fstream>
#include <string>

#include "stand_in_webview2.h"
#include "window/local_pages.h"

namespace {

// Lives as long as the process, as the runtime's objects do for the program.
tavoro::testing::StandInWebView* web_view = nullptr;
std::filesystem::path data_folder;

// The calls file is looked for five times a second.
constexpr UINT call_poll_ms = 200;

void CALLBACK make_page_calls(HWND, UINT, UINT_PTR, DWORD) {
  if (!web_view->created()) return;
  const auto calls = data_folder / "stand-in-calls.txt";
  const auto taken = data_folder / "stand-in-calls.taken";
  std::error_code error;
  std::filesystem::rename(calls, taken, error);
  if (error) return;
  std::ifstream file(taken, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    web_view->request({.url = std::string(tavoro::window::bridge_scheme) + "://call/" + line.substr(first + 1, second - first - 1),
                       .method = "POST",
                       .origin = line.substr(0, first),
                       .body = line.substr(second + 1)},
                      [](std::optional<tavoro::testing::ServedPage>) {});
  }
  file.close();
  std::filesystem::remove(taken, error);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR /*browser_executable_folder*/, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (web_view == nullptr) web_view = new tavoro::testing::StandInWebView();
  const std::wstring folder = user_data_folder != nullptr ? user_data_folder : L"";
  if (!folder.empty() && data_folder.empty()) {
    // The runtime makes its data folder; the stand-in makes it for its record.
    data_folder = folder;
    std::error_code ignored;
    std::filesystem::create_directories(data_folder, ignored);
    web_view->record_navigations_in(data_folder / "stand-in-navigations.txt");
    // On the program's main thread, which asks for the environment and pumps its messages.
    ::SetTimer(nullptr, 0, call_poll_ms, make_page_calls);
  }
  return web_view->factory()(folder, options, done);
}

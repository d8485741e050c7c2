// A stand-in for the system's WebView2 runtime, for the Windows backend's tests under wine,
// where the real runtime cannot run: test-only COM objects implementing the SDK's environment,
// controller, web view and settings interfaces and the event arguments the backend reads,
// compiled against the SDK's own header (every method the backend does not call answers
// E_NOTIMPL). They record what the backend asks of the web view, and a test raises the engine's
// events through them. Main thread only, as the real web view.
#pragma once

#include <windows.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stand_in_webview2_bases.h"
#include "window/webview2_com.h"
#include "window/webview2_shell.h"

namespace tavoro::testing {

class StandInWebViewObject;
class StandInControllerObject;
class StandInEnvironmentObject;

// What the program asked of the runtime's environment: its custom scheme registrations.
struct SchemeSeen {
  std::string name;
  bool secure = false;
  bool authority = false;
  std::vector<std::string> allowed_origins;
};
struct EnvironmentSeen {
  std::string target_version;
  std::vector<SchemeSeen> schemes;
};

// An entry of the engine's context menu: its name and kind.
struct MenuEntry {
  std::string name;
  COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
};
// The menu as the backend left it: the names kept, and whether it is shown at all.
struct MenuShown {
  std::vector<std::string> kept;
  bool shown = true;
};

// Where a navigation loads, what kind it is, and who asked for a new window.
enum class NavigationPlace { main_frame, frame };
enum class NavigationStep { new_document, history };
enum class Gesture { user, page };

// A request a page makes (a load, a fetch()): where to, how, with the Origin the engine stamps on
// it ("null" for a sandboxed document's, empty where it stamps none) and its body.
struct PageRequest {
  std::string url{};
  std::string method = "POST";
  std::string origin{};
  std::string body{};
};

// A page the backend served for a request.
struct ServedPage {
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};

class StandInWebView {
 public:
  StandInWebView();
  ~StandInWebView();
  StandInWebView(const StandInWebView&) = delete;
  StandInWebView& operator=(const StandInWebView&) = delete;

  // Where the backend asks for its environment. With a failure set, the environment's creation
  // completes with that result instead (ERROR_FILE_NOT_FOUND: no runtime installed), `times`
  // times or for good.
  window::WebViewEnvironmentFactory factory();
  void fail_environment(HRESULT result, int times = -1) {
    m_environment_failure = result;
    m_environment_failures_left = times;
  }

  // A runtime of an older release answers for ICoreWebView2_`newest` and the interfaces before
  // it only (3: no frames and downloads of ICoreWebView2_4, no context menu of _11).
  void offer_interfaces_up_to(int newest) { m_newest_interface = newest; }
  // What the factory read from the options the program gave it (each freed as the runtime does).
  std::optional<EnvironmentSeen> environment_seen() const { return m_environment_seen; }

  // Like the runtime, the stand-in completes the environment's and the controller's creation and
  // the adding of a document script later, from the message loop. settle() runs every completion
  // still due at once.
  void settle();
  // What the web view went through, in order: "environment created", "controller created",
  // "script added", "script ready", "navigate <address>".
  std::vector<std::string> events() const { return m_events; }
  int controllers_made() const { return m_controllers_made; }
  // NotifyParentWindowPositionChanged calls.
  int position_notices() const;
  // Each navigation is also appended as a line to this file, for a program that no test drives
  // (the installed program with the stand-in loader).
  void record_navigations_in(std::filesystem::path file) { m_navigation_record = std::move(file); }

  // What the backend did.
  bool created() const;  // the controller exists
  std::wstring user_data_folder() const { return m_user_data_folder; }
  std::vector<std::string> navigations() const;       // Navigate() calls
  std::vector<std::string> scripts_run() const;       // ExecuteScript() calls
  std::vector<std::string> document_scripts() const;  // AddScriptToExecuteOnDocumentCreated
  std::vector<std::string> resource_filters() const;
  std::optional<RECT> bounds() const;
  bool visible() const;  // the controller's IsVisible
  double zoom() const;
  int focus_moves() const;
  bool zoom_control_enabled() const;
  bool browser_accelerator_keys_enabled() const;
  bool pinch_zoom_enabled() const;
  bool swipe_navigation_enabled() const;
  bool web_messages_enabled() const;
  std::string source() const;

  // The engine's events. Each answers what the backend decided.
  // true: the navigation goes ahead (the backend did not cancel it).
  bool start_navigation(const std::string& url, NavigationPlace place = NavigationPlace::main_frame,
                        NavigationStep step = NavigationStep::new_document);
  // true: the backend handled the request (so no window opens).
  bool request_new_window(const std::string& url, Gesture gesture = Gesture::user);
  // A document's GET of `url` with no Origin: what the backend put in as the response at once.
  std::optional<ServedPage> request_resource(const std::string& url);
  // A request as the runtime makes it. To a custom scheme the program registered, a request whose
  // Origin is neither of that scheme nor matched by one of the registration's allowed origins is
  // turned away before any event (nullopt, as a network error). Otherwise WebResourceRequested is
  // raised, and `answered` gets the response the backend put in, once its handler returned or, if
  // it took the deferral, once that is completed (nullopt when it put none in).
  void request(const PageRequest& request, std::function<void(std::optional<ServedPage>)> answered);
  // The engine's context menu with these entries, as the page's right click opens it.
  MenuShown open_context_menu(const std::vector<MenuEntry>& entries);
  // The main frame's navigation ended; by default the last one started, with no HTTP answer.
  void complete_navigation(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http_status = 0,
                           std::optional<UINT64> navigation = std::nullopt);
  // true: the download went ahead (the backend did not cancel it).
  bool start_download(const std::string& url);
  // A key went down in the page; true: the page gets it (the backend did not swallow it).
  bool press_key(UINT virtual_key);
  void load_content();
  // Page script called window.close().
  void request_page_close();
  void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  COREWEBVIEW2_PERMISSION_STATE request_permission(COREWEBVIEW2_PERMISSION_KIND kind);
  void change_zoom(double zoom);

 private:
  friend class StandInEnvironmentObject;
  friend class StandInControllerObject;
  friend class StandInWebViewObject;
  friend LRESULT CALLBACK completions_procedure(HWND, UINT, WPARAM, LPARAM);

  bool request_allowed(const PageRequest& request) const;
  void post(std::function<void()> completion);
  void run_one_completion();

  std::deque<std::function<void()>> m_completions;
  HWND m_completions_window = nullptr;
  std::vector<std::string> m_events;
  int m_controllers_made = 0;

  int m_newest_interface = 22;
  std::optional<EnvironmentSeen> m_environment_seen;
  HRESULT m_environment_failure = S_OK;
  int m_environment_failures_left = -1;
  std::wstring m_user_data_folder;
  std::filesystem::path m_navigation_record;
  window::com::ComPtr<StandInEnvironmentObject> m_environment;
  window::com::ComPtr<StandInControllerObject> m_controller;
  window::com::ComPtr<StandInWebViewObject> m_view;
};

}  // namespace tavoro::testing

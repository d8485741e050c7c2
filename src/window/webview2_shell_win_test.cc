// The WebView2 backend driven through the shared window policy, against the stand-in web view
// (the real runtime cannot run here) and, for the missing runtime, against the real
// WebView2Loader.dll in a wine prefix that has no runtime. Each test runs the real backend's
// loop on the test's thread; its script runs there as posted work and ends the loop.
#include "window/webview2_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/win_support.h"
#include "temp_folder.h"
#include "stand_in_webview2.h"
#include "window/deferred_shell.h"
#include "window/local_pages.h"
#include "window/notify_icon.h"
#include "window/single_instance.h"
#include "window/webview2_policy.h"

namespace tavoro::window {
namespace {

using testing::StandInWebView;
using Strings = std::vector<std::string>;

constexpr char instance_name[] = "webview2-backend-test";

struct BackendOptions {
  // The clock the backend times the runtime's reports with.
  SteadyNow now = UnresponsiveWatch::Clock::now;
  // Where the instance slot is claimed, for a second start; a folder of the run's own if empty.
  std::filesystem::path instance_folder;
};

// Runs the backend on `environment` until the script ends it; answers the exit code.
int run_backend(WebViewEnvironmentFactory environment, const std::function<void(DeferredShell&)>& prepare,
                const std::function<void(WindowShell&)>& script, const BackendOptions& options = {}) {
  testing::TempFolder folder;
  auto claim =
      claim_instance(options.instance_folder.empty() ? folder.path() : options.instance_folder, instance_name);
  EXPECT_TRUE(claim && std::holds_alternative<InstanceSlot>(*claim));
  if (!claim || !std::holds_alternative<InstanceSlot>(*claim)) return -1;
  // Threads never hold it here, but the backend keeps a reference for the process's life.
  auto* deferred = new DeferredShell("main", std::string(start_page_url));
  prepare(*deferred);
  ToolkitStart start{.argc = nullptr,
                     .argv = nullptr,
                     .slot = &std::get<InstanceSlot>(*claim),
                     .instance_name = instance_name,
                     .deferred = deferred,
                     .take_over = [deferred, &script](WindowShell& shell, const std::string& page_loaded) {
                       (void)deferred->take_over(shell, page_loaded);
                       shell.post([&shell, &script] {
                         script(shell);
                         // A script that stopped at a failed assertion still ends the loop.
                         shell.exit(99);
                       });
                     }};
  return run_webview2_shell(start, std::move(environment), options.now);
}

// The stand-in completes the web view's creation later, like the runtime; unless asked not to, the
// script starts once every completion due has run.
enum class Settle { first, no };

int run_backend(StandInWebView& web_view, const std::function<void(DeferredShell&)>& prepare,
                const std::function<void(WindowShell&)>& script, Settle settle = Settle::first,
                const BackendOptions& options = {}) {
  return run_backend(
      web_view.factory(), prepare,
      [&](WindowShell& shell) {
        if (settle == Settle::first) web_view.settle();
        script(shell);
      },
      options);
}

// Runs the backend until the script has run to its end, which ends the program with 0.
void run_to_the_end(StandInWebView& web_view, const std::function<void(DeferredShell&)>& prepare,
                    const std::function<void(WindowShell&)>& script, Settle settle = Settle::first,
                    const BackendOptions& options = {}) {
  const int code = run_backend(
      web_view, prepare,
      [&](WindowShell& shell) {
        script(shell);
        shell.exit(0);
      },
      settle, options);
  EXPECT_EQ(code, 0);
}

// This process's own top-level window of the class. The tests that run beside it in the same
// wine prefix share its desktop, where FindWindow finds their windows as readily as its own.
HWND find_window(const wchar_t* window_class) {
  struct Search {
    const wchar_t* window_class;
    HWND found;
  } search{window_class, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* wanted = reinterpret_cast<Search*>(data);
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        wchar_t name[256] = {};
        ::GetClassNameW(window, name, static_cast<int>(std::size(name)));
        if (process != ::GetCurrentProcessId() || std::wstring_view(name) != wanted->window_class) return TRUE;
        wanted->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string window_text(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, static_cast<int>(std::size(text)));
  return platform::win::to_utf8(text);
}

// Runs the loop's messages (the backend's timers among them) until `done` or the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  MSG message;
  for (int waited = 0; !done() && waited < limit.count() / 10; ++waited) {
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    ::Sleep(10);
  }
  return done();
}

TEST(WebView2Shell, the_web_view_is_made_in_the_data_folder_and_set_up_as_on_every_backend) {
  StandInWebView web_view;
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell&) {
        ASSERT_TRUE(web_view.created());
        // The engine's own profile stays on this computer (Local AppData), beside no shop data.
        EXPECT_TRUE(web_view.user_data_folder().ends_with(L"\\com.tavoro.pos\\WebView2") ||
                    web_view.user_data_folder().ends_with(L"/com.tavoro.pos/WebView2"))
            << platform::win::to_utf8(web_view.user_data_folder());
        EXPECT_NE(web_view.user_data_folder().find(L"Local"), std::wstring::npos)
            << platform::win::to_utf8(web_view.user_data_folder());
        EXPECT_EQ(web_view.navigations(), Strings{std::string(start_page_url)});
        EXPECT_FALSE(web_view.zoom_control_enabled());
        EXPECT_FALSE(web_view.browser_accelerator_keys_enabled());
        EXPECT_EQ(web_view.resource_filters(), (Strings{"tavoro://* (all sources)", "tavoro-bridge://* (all sources)"}));
        ASSERT_EQ(web_view.document_scripts().size(), 1u);
        EXPECT_NE(web_view.document_scripts()[0].find("fetch(endpoint"), std::string::npos);
        // The page's only way to the shell is the bridge's requests.
        EXPECT_FALSE(web_view.web_messages_enabled());
        // Zoom stays at 100 %, and no page gets a device or browser permission.
        web_view.change_zoom(1.5);
        EXPECT_EQ(web_view.zoom(), 1.0);
        for (auto kind : {COREWEBVIEW2_PERMISSION_KIND_CAMERA, COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION,
                          COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}) {
          EXPECT_EQ(web_view.request_permission(kind), COREWEBVIEW2_PERMISSION_STATE_DENY) << kind;
        }
      });
}

TEST(WebView2Shell, every_navigation_is_decided_by_the_shared_policy_and_a_refused_one_is_cancelled) {
  struct Seen {
    std::string url;
    NavigationTarget target;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  Strings history_seen;
  enum class Kind { main_frame, frame, history, new_window, popup };
  struct Case {
    Kind kind;
    const char* url;
    bool goes_ahead;  // for a new window: it is handled, and never opened
    NavigationTarget target;
  };
  const Case cases[] = {
      {Kind::main_frame, "tavoro://pages.invalid/error.html", true, NavigationTarget::main_frame},
      {Kind::main_frame, "https://example.com/help", false, NavigationTarget::main_frame},
      {Kind::frame, "http://127.0.0.1:49731/frame", true, NavigationTarget::sub_frame},
      {Kind::frame, "https://maps.example.com/embed", false, NavigationTarget::sub_frame},
      // From a shell page, history steps are the guards' to decide.
      {Kind::history, "http://127.0.0.1:49731/launch/?s=abc", false, NavigationTarget::main_frame},
      {Kind::history, "http://127.0.0.1:49731/pos/", true, NavigationTarget::main_frame},
      {Kind::new_window, "http://127.0.0.1:49731/receipt", true, NavigationTarget::new_window},
      {Kind::new_window, "https://example.com/", true, NavigationTarget::new_window},
      // A window the page opens without the user's click is judged as a frame's load.
      {Kind::popup, "https://example.com/offer", true, NavigationTarget::sub_frame},
      {Kind::popup, "http://127.0.0.1:49731/receipt", true, NavigationTarget::sub_frame},
      // From the till's page too: its own Back goes back, a step onto a shell page is refused.
      {Kind::main_frame, "http://127.0.0.1:49731/pos/", true, NavigationTarget::main_frame},
      {Kind::history, "tavoro://pages.invalid/error.html", false, NavigationTarget::main_frame},
      {Kind::history, "http://127.0.0.1:49731/pos/sale/1", true, NavigationTarget::main_frame},
  };
  StandInWebView web_view;
  run_to_the_end(
      web_view,
      [&](DeferredShell& shell) {
        shell.set_navigation_guard([&](std::string_view url, NavigationTarget target) {
          seen.push_back({std::string(url), target});
          return url.starts_with("http://127.0.0.1:") || url.starts_with("tavoro://pages.invalid/");
        });
        shell.set_history_guard([&](std::string_view url) {
          history_seen.emplace_back(url);
          return !url.starts_with("http://127.0.0.1:49731/launch/") && !is_local_page(url);
        });
      },
      [&](WindowShell&) {
        for (const auto& c : cases) {
          seen.clear();
          bool answer = false;
          switch (c.kind) {
            case Kind::main_frame:
              answer = web_view.start_navigation(c.url);
              break;
            case Kind::frame:
              answer = web_view.start_navigation(c.url, testing::NavigationPlace::frame);
              break;
            case Kind::history:
              answer = web_view.start_navigation(c.url, testing::NavigationPlace::main_frame,
                                                 testing::NavigationStep::history);
              break;
            case Kind::new_window:
              answer = web_view.request_new_window(c.url);
              break;
            case Kind::popup:
              answer = web_view.request_new_window(c.url, testing::Gesture::page);
              break;
          }
          EXPECT_EQ(answer, c.goes_ahead) << c.url;
          EXPECT_EQ(seen, (std::vector<Seen>{{c.url, c.target}})) << c.url;
        }
        EXPECT_EQ(history_seen, (Strings{"http://127.0.0.1:49731/launch/?s=abc", "http://127.0.0.1:49731/pos/",
                                         "tavoro://pages.invalid/error.html", "http://127.0.0.1:49731/pos/sale/1"}));
      });
}

// A page's call as the bridge script makes it: a POST to the bridge's scheme from a document of
// `origin`, as the engine stamps it.
testing::PageRequest call_from(std::string origin, std::string command, std::string arguments = "{}") {
  return {.url = "tavoro-bridge://call/" + command, .method = "POST", .origin = std::move(origin),
          .body = std::move(arguments)};
}

TEST(WebView2Shell, a_page_call_is_judged_by_the_origin_the_engine_stamped_on_it_and_answered_in_its_own_request) {
  struct Case {
    const char* what;
    testing::PageRequest request;
    const char* answer;  // nullptr: the engine turned the request away before the shell saw it
  };
  const Case cases[] = {
      {"the till", call_from("http://127.0.0.1:49731", "computer_fonts", R"({"full":true})"), R"({"ok":{"seen":{"full":true}}})"},
      {"a local page", call_from("tavoro://pages.invalid", "computer_fonts"), R"({"ok":{"seen":{}}})"},
      {"the till's metadata", call_from("http://127.0.0.1:49731", "app_name"), R"({"ok":"Tavoro POS"})"},
      // A sandboxed document at the till's own address has an opaque origin of its own.
      {"a sandboxed frame of the till", call_from("null", "app_name"), nullptr},
      {"the till through localhost", call_from("http://localhost:49731", "computer_fonts"), nullptr},
      {"the till's address over https", call_from("https://127.0.0.1:49731", "computer_fonts"), nullptr},
      {"a page on the internet", call_from("https://example.com", "computer_fonts"), nullptr},
      {"another loopback server", call_from("http://127.0.0.1:8123", "app_name"),
       R"({"error":"command app_name is not allowed from this page"})"},
      {"no origin at all", call_from("", "app_name"), R"({"error":"command app_name is not allowed from this page"})"},
      {"a command outside the table", call_from("http://127.0.0.1:49731", "window_close"),
       R"({"error":"command window_close does not exist"})"},
      {"arguments that are no object", call_from("http://127.0.0.1:49731", "computer_fonts", "[1]"),
       R"({"error":"command computer_fonts needs a JSON object of arguments"})"},
      {"an escaped command name", call_from("http://127.0.0.1:49731", "app%5Fname"), R"({"ok":"Tavoro POS"})"},
      {"a load of the bridge's address",
       {.url = "tavoro-bridge://call/app_name", .method = "GET", .origin = "http://127.0.0.1:49731"},
       R"({"error":"command app_name must be called through tavoroShell.invoke"})"},
      // A handler that drops its reply still ends the page's call.
      {"a dropped reply", call_from("http://127.0.0.1:49731", "update_restart"),
       R"({"error":"command update_restart gave no answer"})"},
  };
  StandInWebView web_view;
  run_to_the_end(
      web_view,
      [](DeferredShell& shell) {
        shell.grant_till_port(49731);
        shell.register_command("computer_fonts", [](const CallContext& context, const Json& arguments, Reply reply) {
          EXPECT_EQ(context.window->label(), "main");
          reply(Json{{"seen", arguments}});
        });
        shell.register_command("update_restart", [](const CallContext&, const Json&, Reply) {});
      },
      [&](WindowShell&) {
        for (const auto& c : cases) {
          bool answered = false;
          std::optional<testing::ServedPage> served;
          web_view.request(c.request, [&](std::optional<testing::ServedPage> page) {
            answered = true;
            served = std::move(page);
          });
          ASSERT_TRUE(pump_until([&] { return answered; })) << c.what;
          if (c.answer == nullptr) {
            EXPECT_FALSE(served) << c.what;
            continue;
          }
          ASSERT_TRUE(served) << c.what;
          EXPECT_EQ(served->status, 200) << c.what;
          EXPECT_EQ(served->body, c.answer) << c.what;
          // The page's script may read the answer, which is never kept.
          const std::string allowed = c.request.origin.empty() ? "" : "\r\nAccess-Control-Allow-Origin: " + c.request.origin;
          EXPECT_EQ(served->headers, "Content-Type: application/json\r\nCache-Control: no-store" + allowed) << c.what;
        }
      });
}

TEST(WebView2Shell, the_compiled_in_pages_are_served_with_their_type_and_nothing_else_is_found) {
  StandInWebView web_view;
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell&) {
        const auto page = web_view.request_resource("tavoro://pages.invalid/offline.html?host=db1&port=5432");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->headers, "Content-Type: text/html; charset=utf-8");
        EXPECT_NE(page->body.find("The database server does not answer."), std::string::npos);
        for (const char* missing : {"tavoro://pages.invalid/secret.html", "tavoro://other.invalid/index.html",
                                    "tavoro://pages.invalid:8080/index.html"}) {
          const auto answer = web_view.request_resource(missing);
          ASSERT_TRUE(answer) << missing;
          EXPECT_EQ(answer->status, 404) << missing;
          EXPECT_EQ(answer->body, "Not Found") << missing;
        }
      });
}

TEST(WebView2Shell, a_failed_load_and_an_ended_web_process_reach_the_recovery_hooks) {
  Strings failures;
  Strings ended;
  StandInWebView web_view;
  run_to_the_end(
      web_view,
      [&](DeferredShell& shell) {
        shell.set_load_failure_handler([&](Window& window, std::string_view url, std::string_view error) {
          failures.push_back(window.label() + " " + std::string(url) + " " + std::string(error));
          return true;
        });
        shell.set_web_process_handler([&](Window& window, std::string_view reason) {
          ended.push_back(window.label() + " " + std::string(reason));
        });
      },
      [&](WindowShell& shell) {
        ASSERT_TRUE(web_view.start_navigation("http://127.0.0.1:49731/launch/?s=abc"));
        ASSERT_TRUE(web_view.visible());
        web_view.complete_navigation(false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
        // The shell shows a page of its own: the engine's error page stays out of sight until
        // the next document.
        EXPECT_FALSE(web_view.visible());
        web_view.load_content();
        EXPECT_TRUE(web_view.visible());
        // Replaced or refused loads and pages that answered are no failures.
        web_view.complete_navigation(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        web_view.complete_navigation(true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
        EXPECT_EQ(failures, Strings{"main http://127.0.0.1:49731/launch/?s=abc the connection was refused"});
        EXPECT_TRUE(web_view.visible());

        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
        // A busy page is reported unresponsive every few seconds: no death until it stays so.
        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
        EXPECT_EQ(ended, Strings{"main it crashed"});
        // The browser process gone: a new web view is made at the page the window showed, and
        // loads it once its bridge script is in place.
        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        EXPECT_EQ(ended.back(), "main the browser process ended");
        web_view.settle();
        EXPECT_EQ(web_view.controllers_made(), 2);
        EXPECT_EQ(web_view.navigations(), Strings{"http://127.0.0.1:49731/launch/?s=abc"});
      });
}

TEST(WebView2Shell, the_window_covers_the_screen_and_a_close_goes_to_the_close_rule) {
  int closes = 0;
  CloseDecision decision = CloseDecision::cancel;
  StandInWebView web_view;
  const int code = run_backend(
      web_view,
      [&](DeferredShell& shell) {
        shell.set_close_handler([&](Window& window) {
          EXPECT_EQ(window.label(), "main");
          ++closes;
          return decision;
        });
      },
      [&](WindowShell& shell) {
        Window& main = *shell.window("main");
        HWND window = find_window(L"TavoroPosMainWindow");
        ASSERT_NE(window, nullptr);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
        RECT outer{};
        ::GetWindowRect(window, &outer);
        EXPECT_TRUE(::EqualRect(&outer, &monitor.rcMonitor));
        EXPECT_EQ(::GetWindowLongPtrW(window, GWL_STYLE) & (WS_CAPTION | WS_THICKFRAME), 0);
        EXPECT_TRUE(main.is_fullscreen().value_or(false));
        EXPECT_EQ(window_text(window), "Tavoro POS");
        const auto details = main.details();
        ASSERT_TRUE(details);
        EXPECT_FALSE(details->decorated);
        // The web view fills the window.
        RECT client{};
        ::GetClientRect(window, &client);
        const std::optional<RECT> bounds = web_view.bounds();
        ASSERT_TRUE(bounds);
        EXPECT_TRUE(::EqualRect(&*bounds, &client));
        ASSERT_TRUE(main.set_fullscreen(false));
        EXPECT_EQ(main.details()->outer_size, (WindowSize{1280, 800}));
        ASSERT_TRUE(main.set_fullscreen(true));

        // A page's window.close() closes nothing and asks nobody.
        web_view.request_page_close();
        EXPECT_EQ(closes, 0);
        EXPECT_TRUE(main.is_visible().value_or(false));
        ::SendMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(main.is_visible().value_or(false));
        decision = CloseDecision::proceed;
        ::SendMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(closes, 2);
        EXPECT_FALSE(main.is_visible().value_or(true));
      });
  // A close that proceeds ends the program with 0.
  EXPECT_EQ(code, 0);
}

TEST(WebView2Shell, the_first_page_loads_once_the_bridge_script_is_in_place_and_only_the_last_address_asked_for) {
  StandInWebView web_view;
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell& shell) {
        // The view is still on its way: addresses asked for meanwhile are kept, the last wins.
        EXPECT_FALSE(web_view.created());
        ASSERT_TRUE(shell.window("main")->navigate("tavoro://pages.invalid/offline.html?host=db1"));
        ASSERT_TRUE(shell.window("main")->navigate("tavoro://pages.invalid/error.html?reason=x"));
        web_view.settle();
        EXPECT_EQ(web_view.events(), (Strings{"environment created", "controller created", "script added",
                                              "script ready", "navigate tavoro://pages.invalid/error.html?reason=x"}));
      },
      Settle::no);
}

TEST(WebView2Shell, only_a_lost_connection_of_the_current_main_frame_navigation_counts_as_a_lost_page) {
  struct Case {
    const char* what;
    BOOL success;
    COREWEBVIEW2_WEB_ERROR_STATUS status;
    int http_status;
    bool current;  // the completion is of the last navigation the shell let go ahead
    bool lost;
  };
  const Case cases[] = {
      {"refused", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, 0, true, true},
      {"reset", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET, 0, true, true},
      {"timed out", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT, 0, true, true},
      {"no such host", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED, 0, true, true},
      {"not HTTP", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, true, true},
      {"loaded", TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 200, true, false},
      {"the till's 404 page", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 404, true, false},
      {"the till's 500 page", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 500, true, false},
      {"a download", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, 0, true, false},
      {"window.stop()", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, true, false},
      {"an older navigation", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, 0, false, false},
  };
  Strings failures;
  StandInWebView web_view;
  run_to_the_end(
      web_view,
      [&](DeferredShell& shell) {
        shell.set_navigation_guard(
            [](std::string_view url, NavigationTarget) { return !url.starts_with("https://example.com/"); });
        shell.set_load_failure_handler([&](Window&, std::string_view url, std::string_view) {
          failures.emplace_back(url);
          return false;
        });
      },
      [&](WindowShell&) {
        for (const auto& c : cases) {
          failures.clear();
          // A navigation the guard refused ends too, and counts for nothing.
          ASSERT_FALSE(web_view.start_navigation("https://example.com/"));
          ASSERT_TRUE(web_view.start_navigation("http://127.0.0.1:49731/pos/"));
          // The last navigation started, or the first of all, long replaced.
          web_view.complete_navigation(c.success, c.status, c.http_status,
                                       c.current ? std::nullopt : std::optional<UINT64>(1));
          EXPECT_EQ(failures, c.lost ? Strings{"http://127.0.0.1:49731/pos/"} : Strings{}) << c.what;
        }
      });
}

TEST(WebView2Shell, downloads_and_the_browsers_own_keys_never_lead_away_from_the_till) {
  log::Capture lines;
  StandInWebView web_view;
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell&) {
        EXPECT_FALSE(web_view.start_download("http://127.0.0.1:49731/export/sales.csv?token=abc"));
        for (UINT key : {UINT(VK_F5), UINT(VK_F12), UINT(VK_BROWSER_BACK), UINT(VK_F3)}) {
          EXPECT_FALSE(web_view.press_key(key)) << key;
        }
        for (UINT key : {UINT('A'), UINT(VK_RETURN), UINT(VK_BACK), UINT(VK_LEFT)}) {
          EXPECT_TRUE(web_view.press_key(key)) << key;
        }
      });
  const Strings logged = lines.lines();
  EXPECT_NE(std::ranges::find(logged, "[WARN] refused a download from http://127.0.0.1:49731/export/sales.csv"),
            logged.end());
}

TEST(WebView2Shell, the_engine_draws_only_while_the_window_can_be_seen) {
  StandInWebView web_view;
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell& shell) {
        Window& main = *shell.window("main");
        ASSERT_TRUE(main.show());
        EXPECT_TRUE(web_view.visible());
        ASSERT_TRUE(main.minimize());
        EXPECT_FALSE(web_view.visible());
        ASSERT_TRUE(main.unminimize());
        EXPECT_TRUE(web_view.visible());
        ASSERT_TRUE(main.hide());
        EXPECT_FALSE(web_view.visible());
        ASSERT_TRUE(main.show());
        EXPECT_TRUE(web_view.visible());
      });
}

TEST(WebView2Shell, a_web_view_that_could_not_be_made_is_made_again_from_a_new_environment) {
  StandInWebView web_view;
  // What a browser process of the program before an update gives while it still ends.
  web_view.fail_environment(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), 2);
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell&) {
        ASSERT_TRUE(pump_until([&] { return web_view.created() && !web_view.navigations().empty(); }));
        EXPECT_EQ(web_view.events().front(), "environment failed");
        EXPECT_EQ(web_view.navigations(), Strings{std::string(start_page_url)});
        EXPECT_EQ(find_window(L"TavoroPosNotice"), nullptr);
      });
}

// The notice that stands in for the web view: its text and whether it is the window shown.
struct Notice {
  bool shown = false;
  std::string text;
  bool main_shown = true;
};

Notice read_notice() {
  Notice notice;
  HWND window = find_window(L"TavoroPosNotice");
  if (window == nullptr) return notice;
  notice.shown = ::IsWindowVisible(window) != 0;
  if (HWND label = ::FindWindowExW(window, nullptr, L"STATIC", nullptr)) notice.text = window_text(label);
  notice.main_shown = ::IsWindowVisible(find_window(L"TavoroPosMainWindow")) != 0;
  return notice;
}

void press_exit() {
  HWND window = find_window(L"TavoroPosNotice");
  HWND button = ::FindWindowExW(window, nullptr, L"BUTTON", L"Exit");
  ASSERT_NE(button, nullptr);
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

constexpr const char* missing_runtime_text =
    "Tavoro POS needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\r\n\r\n"
    "Install the Microsoft Edge WebView2 Runtime, then start Tavoro POS again.";

TEST(WebView2Shell, without_a_runtime_a_plain_window_says_it_must_be_installed_and_its_exit_button_quits_in_order) {
  log::Capture lines;
  StandInWebView web_view;
  web_view.fail_environment(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  Notice notice;
  int quits = 0;
  const int code = run_backend(
      web_view,
      [&](DeferredShell& shell) {
        // What the core does: stop the till server, then end.
        shell.set_quit_handler([&shell, &quits] {
          ++quits;
          shell.exit(0);
        });
      },
      [&](WindowShell& shell) {
        notice = read_notice();
        // A second start brings the notice forward, never a blank window.
        ASSERT_TRUE(shell.window("main")->show());
        EXPECT_FALSE(read_notice().main_shown);
        press_exit();
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(web_view.created());
  EXPECT_TRUE(notice.shown);
  EXPECT_FALSE(notice.main_shown);
  EXPECT_EQ(notice.text, missing_runtime_text);
  ASSERT_FALSE(lines.lines().empty());
  EXPECT_TRUE(lines.lines().front().starts_with("[ERROR] the WebView2 runtime is not installed: "))
      << lines.lines().front();
}

TEST(WebView2Shell, try_again_on_the_notice_makes_the_web_view_once_the_runtime_is_there) {
  StandInWebView web_view;
  web_view.fail_environment(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 1);
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell& shell) {
        ASSERT_TRUE(read_notice().shown);
        HWND notice = find_window(L"TavoroPosNotice");
        HWND button = ::FindWindowExW(notice, nullptr, L"BUTTON", L"Try again");
        ASSERT_NE(button, nullptr);
        ::SendMessageW(notice, WM_COMMAND, MAKEWPARAM(2, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        web_view.settle();
        EXPECT_TRUE(web_view.created());
        EXPECT_EQ(web_view.navigations(), Strings{std::string(start_page_url)});
        EXPECT_EQ(find_window(L"TavoroPosNotice"), nullptr);
        EXPECT_TRUE(shell.window("main")->is_visible().value_or(false));
      });
}

TEST(WebView2Shell, the_real_loader_with_no_runtime_in_the_prefix_shows_the_missing_runtime_window) {
  log::Capture lines;
  Notice notice;
  const int code = run_backend(
      system_web_view_environment(), [](DeferredShell&) {},
      [&](WindowShell&) {
        // The loader may answer later, on the loop.
        pump_until([] { return find_window(L"TavoroPosNotice") != nullptr; }, std::chrono::seconds(10));
        notice = read_notice();
        press_exit();
      });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(notice.shown);
  EXPECT_EQ(notice.text, missing_runtime_text);
  EXPECT_FALSE(lines.lines().empty());
}

TEST(WebView2Shell, answers_that_come_later_and_out_of_order_each_end_the_request_that_asked) {
  std::vector<Reply> waiting;
  StandInWebView web_view;
  run_to_the_end(
      web_view,
      [&](DeferredShell& shell) {
        shell.grant_till_port(49731);
        shell.register_command("computer_fonts",
                               [&](const CallContext&, const Json&, Reply reply) { waiting.push_back(std::move(reply)); });
      },
      [&](WindowShell&) {
        std::vector<std::string> answers(2);
        for (std::size_t call = 0; call < answers.size(); ++call) {
          web_view.request(call_from("http://127.0.0.1:49731", "computer_fonts"),
                           [&answers, call](std::optional<testing::ServedPage> page) {
                             answers[call] = page ? page->body : "turned away";
                           });
        }
        ASSERT_EQ(waiting.size(), 2u);
        EXPECT_EQ(answers, (Strings{"", ""}));
        // The second is answered first, from another thread, as a handler's work may end.
        std::thread([&] { waiting[1](Json("second")); }).join();
        waiting[0](Json("first"));
        ASSERT_TRUE(pump_until([&] { return !answers[1].empty(); }));
        EXPECT_EQ(answers, (Strings{R"({"ok":"first"})", R"({"ok":"second"})"}));
      });
}

TEST(WebView2Shell, the_engines_context_menu_keeps_only_the_entries_that_stay_on_the_till) {
  constexpr auto separator = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
  struct Case {
    const char* what;
    std::vector<testing::MenuEntry> entries;
    Strings kept;
    bool shown;
  };
  const Case cases[] = {
      {"the page itself",
       {{"back"}, {"forward"}, {"reload"}, {"separator", separator}, {"saveAs"}, {"print"}, {"separator", separator},
        {"inspectElement"}},
       {},
       false},
      {"a text field",
       {{"undo"}, {"redo"}, {"separator", separator}, {"cut"}, {"copy"}, {"paste"}, {"separator", separator},
        {"selectAll"}, {"separator", separator}, {"inspectElement"}},
       {"undo", "redo", "separator", "cut", "copy", "paste", "separator", "selectAll"},
       true},
      {"a link in a selection",
       {{"openLinkInNewWindow"}, {"saveLinkAs"}, {"copyLinkLocation"}, {"separator", separator}, {"copy"},
        {"separator", separator}, {"share"}, {"separator", separator}, {"inspectElement"}},
       {"copy"},
       true},
      {"an image",
       {{"saveImageAs"}, {"copyImage"}, {"copyImageLocation"}, {"openImageInNewWindow"}, {"separator", separator},
        {"other"}},
       {"copyImage", "copyImageLocation"},
       true},
  };
  StandInWebView web_view;
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell&) {
        for (const auto& c : cases) {
          const testing::MenuShown menu = web_view.open_context_menu(c.entries);
          EXPECT_EQ(menu.shown, c.shown) << c.what;
          if (c.shown) {
            EXPECT_EQ(menu.kept, c.kept) << c.what;
          }
        }
      });
}

TEST(WebView2Shell, the_environment_registers_the_page_scheme_for_no_other_origin_and_the_bridge_for_the_granted_ones) {
  StandInWebView web_view;
  const int code = run_backend(web_view, [](DeferredShell&) {}, [&](WindowShell& shell) { shell.exit(0); });
  EXPECT_EQ(code, 0);
  const auto seen = web_view.environment_seen();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->target_version.empty());
  ASSERT_EQ(seen->schemes.size(), 2u);
  EXPECT_EQ(seen->schemes[0].name, std::string(page_scheme));
  EXPECT_TRUE(seen->schemes[0].allowed_origins.empty());
  EXPECT_EQ(seen->schemes[1].name, std::string(bridge_scheme));
  EXPECT_EQ(seen->schemes[1].allowed_origins, (Strings{"tavoro://pages.invalid", "http://127.0.0.1:*"}));
  for (const auto& scheme : seen->schemes) {
    EXPECT_TRUE(scheme.secure) << scheme.name;
    EXPECT_TRUE(scheme.authority) << scheme.name;
  }
}

TEST(WebView2Shell, an_older_runtime_is_named_in_the_log_and_one_without_what_the_till_needs_gets_the_notice) {
  struct Case {
    int newest;  // the newest ICoreWebView2_N the runtime offers
    bool notice;
    const char* line;
  };
  const Case cases[] = {
      {3, true, "[ERROR] the WebView2 runtime is too old: it lacks ICoreWebView2_4"},
      {10, true, "[ERROR] the WebView2 runtime is too old: it lacks ICoreWebView2_11"},
      {21, false,
       "[WARN] the WebView2 runtime lacks ICoreWebView2_22: the local pages and the bridge serve the page and its "
       "frames, not its workers"},
      {22, false, nullptr},
  };
  for (const auto& c : cases) {
    log::Capture lines;
    StandInWebView web_view;
    web_view.offer_interfaces_up_to(c.newest);
    Notice notice;
    Strings filters;
    const int code = run_backend(
        web_view, [](DeferredShell&) {},
        [&](WindowShell& shell) {
          notice = read_notice();
          filters = web_view.resource_filters();
          if (notice.shown) {
            press_exit();
          } else {
            shell.exit(0);
          }
        });
    EXPECT_EQ(code, 0) << c.newest;
    EXPECT_EQ(notice.shown, c.notice) << c.newest;
    const Strings logged = lines.lines();
    EXPECT_EQ(logged.front(), "[INFO] the WebView2 runtime is version 120.0.2210.91 (stand-in)");
    // A current runtime: nothing is missing, nothing is said.
    const auto missing = std::ranges::count_if(logged, [](const std::string& line) {
      return line.find("the WebView2 runtime lacks") != std::string::npos ||
             line.find("the WebView2 runtime is too old") != std::string::npos;
    });
    EXPECT_EQ(missing, c.line != nullptr ? 1 : 0) << c.newest;
    if (c.line != nullptr) {
      EXPECT_NE(std::ranges::find(logged, c.line), logged.end()) << c.newest;
    }
    if (c.notice) {
      EXPECT_EQ(notice.text,
                "The Microsoft Edge WebView2 Runtime on this computer is too old for Tavoro POS.\r\n\r\n"
                "Update the Microsoft Edge WebView2 Runtime, then start Tavoro POS again.");
      EXPECT_TRUE(filters.empty());
    } else {
      EXPECT_EQ(filters, (c.newest >= 22 ? Strings{"tavoro://* (all sources)", "tavoro-bridge://* (all sources)"}
                                         : Strings{"tavoro://*", "tavoro-bridge://*"}))
          << c.newest;
    }
  }
}

// Runs the loop until the work posted to it so far has run.
void run_work_posted_so_far(WindowShell& shell) {
  bool reached = false;
  shell.post([&reached] { reached = true; });
  EXPECT_TRUE(pump_until([&reached] { return reached; }));
}

// Records each end of the web process the backend reports, as "<window> <reason>".
std::function<void(DeferredShell&)> recording_web_process_ends(Strings& ended) {
  return [&ended](DeferredShell& shell) {
    shell.set_web_process_handler([&ended](Window& window, std::string_view reason) {
      ended.push_back(window.label() + " " + std::string(reason));
    });
  };
}

// The test's clock, which the backend times the runtime's reports with.
struct TestClock {
  UnresponsiveWatch::Clock::time_point now{};
  SteadyNow reader() {
    return [this] { return now; };
  }
};

TEST(WebView2Shell, a_busy_page_keeps_its_web_view_and_one_that_stays_unresponsive_gets_a_new_one_once) {
  using std::chrono::seconds;
  // The runtime reports a busy renderer every few seconds; each case is a list of spells, each
  // a start and a length in seconds.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> spells;
    int web_views;
    Strings ended;
  };
  const Case cases[] = {
      {"busy for 10 s", {{0, 10}}, 1, {}},
      {"busy for 20 s twice, a minute apart", {{0, 20}, {80, 20}}, 1, {}},
      {"unresponsive for 40 s", {{0, 40}}, 2, {"main it stopped responding"}},
      {"unresponsive for 90 s", {{0, 90}}, 2, {"main it stopped responding"}},
  };
  for (const auto& c : cases) {
    TestClock clock;
    Strings ended;
    StandInWebView web_view;
    const int code = run_backend(
        web_view,
        recording_web_process_ends(ended),
        [&](WindowShell& shell) {
          ASSERT_TRUE(web_view.start_navigation("http://127.0.0.1:49731/pos/"));
          const auto start = clock.now;
          for (const auto& [from, length] : c.spells) {
            for (int second = from; second <= from + length; second += 5) {
              clock.now = start + seconds(second);
              web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
            }
          }
          // The new web view is made outside the engine's event, by work posted to the loop.
          run_work_posted_so_far(shell);
          web_view.settle();
          EXPECT_EQ(web_view.controllers_made(), c.web_views) << c.what;
          EXPECT_EQ(ended, c.ended) << c.what;
          if (c.web_views > 1) {
            EXPECT_EQ(web_view.navigations(), Strings{"http://127.0.0.1:49731/pos/"}) << c.what;
          }
          shell.exit(0);
        },
        Settle::first, {.now = clock.reader(), .instance_folder = {}});
    EXPECT_EQ(code, 0) << c.what;
  }
}

TEST(WebView2Shell, after_the_browser_process_ended_the_web_view_is_made_again_even_when_the_first_tries_fail) {
  log::Capture lines;
  Strings ended;
  StandInWebView web_view;
  run_to_the_end(
      web_view,
      recording_web_process_ends(ended),
      [&](WindowShell&) {
        ASSERT_TRUE(web_view.start_navigation("http://127.0.0.1:49731/pos/"));
        // The old browser process still holds the engine's folder for a moment.
        web_view.fail_environment(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), 2);
        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        ASSERT_TRUE(pump_until([&] { return web_view.controllers_made() == 2 && !web_view.navigations().empty(); }));
        EXPECT_EQ(web_view.navigations(), Strings{"http://127.0.0.1:49731/pos/"});
        EXPECT_EQ(ended, Strings{"main the browser process ended"});
        EXPECT_EQ(find_window(L"TavoroPosNotice"), nullptr);
      });
  const Strings logged = lines.lines();
  EXPECT_EQ(std::ranges::count_if(logged,
                                  [](const std::string& line) { return line.ends_with("; trying again"); }),
            2);
}

TEST(WebView2Shell, a_move_is_told_to_the_engine_and_a_display_change_covers_the_monitor_again) {
  StandInWebView web_view;
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell& shell) {
        HWND window = find_window(L"TavoroPosMainWindow");
        ASSERT_NE(window, nullptr);
        // The engine places its own pop-ups (a select's list) from the window's place.
        const int notices = web_view.position_notices();
        ::SendMessageW(window, WM_MOVE, 0, MAKELPARAM(10, 10));
        EXPECT_EQ(web_view.position_notices(), notices + 1);
        // Another resolution leaves the window where it was; the shell covers the monitor again.
        ::SetWindowPos(window, nullptr, 0, 0, 640, 480, SWP_NOZORDER | SWP_NOACTIVATE);
        ::SendMessageW(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1024, 768));
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
        RECT outer{};
        ::GetWindowRect(window, &outer);
        EXPECT_TRUE(::EqualRect(&outer, &monitor.rcMonitor));
        RECT client{};
        ::GetClientRect(window, &client);
        const std::optional<RECT> bounds = web_view.bounds();
        ASSERT_TRUE(bounds);
        EXPECT_TRUE(::EqualRect(&*bounds, &client));
      });
}

TEST(WebView2Shell, a_second_start_is_heard_while_the_trays_menu_is_open) {
  testing::TempFolder folder;
  StandInWebView web_view;
  bool heard = false;
  const int code = run_backend(
      web_view,
      [&](DeferredShell& shell) {
        shell.set_second_start_handler([&] {
          heard = true;
          // The user's next click would close the menu.
          ::EndMenu();
        });
      },
      [&](WindowShell& shell) {
        // The taskbar may refuse the icon here; its menu opens all the same.
        (void)shell.create_tray({.id = "t", .tooltip = "Tavoro POS", .menu = {{"exit", "Exit"}}},
                                [](std::string_view) {}, [](TrayEvent) {});
        bool handed_over = false;
        std::thread second_start([&] {
          auto claim = claim_instance(folder.path(), instance_name);
          handed_over = claim && std::holds_alternative<HandedOver>(*claim);
        });
        // If the hand-over is never heard, the menu closes after a while all the same.
        ::SetTimer(nullptr, 0, 10000, [](HWND, UINT, UINT_PTR, DWORD) { ::EndMenu(); });
        // The tray's menu, opened by a right click on the icon: its own loop runs until it closes.
        HWND messages = find_window(L"TavoroPosMessages");
        ASSERT_NE(messages, nullptr);
        ::SendMessageW(messages, NotifyIcon::callback_message, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
        second_start.join();
        EXPECT_TRUE(heard);
        EXPECT_TRUE(handed_over);
        shell.exit(0);
      },
      Settle::first, {.now = UnresponsiveWatch::Clock::now, .instance_folder = folder.path()});
  EXPECT_EQ(code, 0);
}

// What Explorer's taskbar would be: a top-level window of its class that takes the tray's
// requests (WM_COPYDATA, the request in dwData) and records them. Under wine's null driver no
// taskbar runs, so before it is made every icon is refused, as at login before Explorer is up.
class TestTaskbar {
 public:
  TestTaskbar() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"Shell_TrayWnd";
    ::RegisterClassExW(&window_class);
    m_window = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 window_class.hInstance, nullptr);
    ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~TestTaskbar() { ::DestroyWindow(m_window); }
  TestTaskbar(const TestTaskbar&) = delete;
  TestTaskbar& operator=(const TestTaskbar&) = delete;

  // As Explorer does once its taskbar is there.
  static void announce() { ::SendMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0); }
  std::vector<ULONG_PTR> requests() const { return m_requests; }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* taskbar = reinterpret_cast<TestTaskbar*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && taskbar != nullptr) {
      taskbar->m_requests.push_back(reinterpret_cast<const COPYDATASTRUCT*>(lparam)->dwData);
      return TRUE;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  HWND m_window = nullptr;
  std::vector<ULONG_PTR> m_requests;
};

TEST(WebView2Shell, a_tray_icon_the_taskbar_refused_at_login_is_added_once_the_taskbar_is_there) {
  using Requests = std::vector<ULONG_PTR>;
  log::Capture lines;
  StandInWebView web_view;
  run_to_the_end(
      web_view, [](DeferredShell&) {},
      [&](WindowShell& shell) {
        ASSERT_EQ(::FindWindowW(L"Shell_TrayWnd", nullptr), nullptr) << "a taskbar runs in this prefix";
        const TraySettings settings{.id = "t", .tooltip = "Tavoro POS", .menu = {{"exit", "Exit"}}};
        {
          // Explorer comes and goes before any icon is wanted: nothing is added.
          TestTaskbar early;
          TestTaskbar::announce();
          EXPECT_EQ(early.requests(), Requests{});
        }
        const Status made = shell.create_tray(settings, [](std::string_view) {}, [](TrayEvent) {});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text, "the system refused the tray icon");
        TestTaskbar taskbar;
        TestTaskbar::announce();
        EXPECT_EQ(taskbar.requests(), (Requests{NIM_ADD, NIM_SETVERSION}));
        // Explorer started again: the icon comes back once more.
        TestTaskbar::announce();
        EXPECT_EQ(taskbar.requests(), (Requests{NIM_ADD, NIM_SETVERSION, NIM_ADD, NIM_SETVERSION}));
        // One icon only, whatever the taskbar did.
        EXPECT_EQ(shell.create_tray(settings, [](std::string_view) {}, [](TrayEvent) {}).error().text,
                  "the tray icon exists already");
      });
}

}  // namespace
}  // namespace tavoro::window

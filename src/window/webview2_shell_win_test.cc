// The WebView2 backend driven through the shared window policy, against the stand-in web view
// (the real runtime cannot run here) and, for the missing runtime, against the real
// WebView2Loader.dll in a wine prefix that has no runtime. Each test runs the real backend's
// loop on the test's thread; its script runs there as posted work and ends the loop.
#include "window/webview2_shell.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/win_support.h"
#include "temp_folder.h"
#include "webview2_stand_in.h"
#include "window/deferred_shell.h"
#include "window/local_pages.h"
#include "window/single_instance.h"

namespace tavoro::window {
namespace {

using testing::StandInWebView;
using Strings = std::vector<std::string>;

// Runs the backend on `environment` until the script ends it; answers the exit code.
int run_backend(WebViewEnvironmentFactory environment, const std::function<void(DeferredShell&)>& prepare,
                const std::function<void(WindowShell&)>& script) {
  testing::TempFolder folder;
  auto claim = claim_instance(folder.path(), "webview2-backend-test");
  EXPECT_TRUE(claim && std::holds_alternative<InstanceSlot>(*claim));
  if (!claim || !std::holds_alternative<InstanceSlot>(*claim)) return -1;
  // Threads never hold it here, but the backend keeps a reference for the process's life.
  auto* stand_in = new DeferredShell("main", std::string(start_page_url));
  prepare(*stand_in);
  ToolkitStart start{.argc = nullptr,
                     .argv = nullptr,
                     .slot = &std::get<InstanceSlot>(*claim),
                     .instance_name = "webview2-backend-test",
                     .stand_in = stand_in,
                     .take_over = [stand_in, &script](WindowShell& shell, const std::string& page_loaded) {
                       (void)stand_in->take_over(shell, page_loaded);
                       shell.post([&shell, &script] {
                         script(shell);
                         // A script that stopped at a failed assertion still ends the loop.
                         shell.exit(99);
                       });
                     }};
  return run_webview2_shell(start, std::move(environment));
}

int run_backend(StandInWebView& web_view, const std::function<void(DeferredShell&)>& prepare,
                const std::function<void(WindowShell&)>& script) {
  return run_backend(web_view.factory(), prepare, script);
}

HWND find_window(const wchar_t* window_class) { return ::FindWindowW(window_class, nullptr); }

std::string window_text(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, static_cast<int>(std::size(text)));
  return platform::win::to_utf8(text);
}

TEST(WebView2Shell, the_web_view_is_made_in_the_data_folder_and_set_up_as_on_every_backend) {
  StandInWebView web_view;
  const int code = run_backend(
      web_view, [](DeferredShell&) {},
      [&](WindowShell& shell) {
        ASSERT_TRUE(web_view.created());
        EXPECT_TRUE(web_view.user_data_folder().ends_with(L"\\com.tavoro.pos\\webview") ||
                    web_view.user_data_folder().ends_with(L"/com.tavoro.pos/webview"))
            << platform::win::to_utf8(web_view.user_data_folder());
        EXPECT_EQ(web_view.navigations(), Strings{std::string(start_page_url)});
        EXPECT_FALSE(web_view.zoom_control_enabled());
        EXPECT_FALSE(web_view.browser_accelerator_keys_enabled());
        EXPECT_EQ(web_view.resource_filters(), Strings{"tavoro://*"});
        ASSERT_EQ(web_view.document_scripts().size(), 1u);
        EXPECT_NE(web_view.document_scripts()[0].find("window.chrome && window.chrome.webview"), std::string::npos);
        // Zoom stays at 100 %, and no page gets a device or browser permission.
        web_view.change_zoom(1.5);
        EXPECT_EQ(web_view.zoom(), 1.0);
        for (auto kind : {COREWEBVIEW2_PERMISSION_KIND_CAMERA, COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION,
                          COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}) {
          EXPECT_EQ(web_view.request_permission(kind), COREWEBVIEW2_PERMISSION_STATE_DENY) << kind;
        }
        shell.exit(0);
      });
  EXPECT_EQ(code, 0);
}

TEST(WebView2Shell, every_navigation_is_decided_by_the_shared_policy_and_a_refused_one_is_cancelled) {
  struct Seen {
    std::string url;
    NavigationTarget target;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  Strings history_seen;
  enum class Kind { main_frame, frame, history, new_window };
  struct Case {
    Kind kind;
    const char* url;
    bool goes_ahead;  // for a new window: it is handled, and never opened
    NavigationTarget target;
  };
  const Case cases[] = {
      {Kind::main_frame, "http://127.0.0.1:49731/launch/?s=abc", true, NavigationTarget::main_frame},
      {Kind::main_frame, "https://example.com/help", false, NavigationTarget::main_frame},
      {Kind::frame, "http://127.0.0.1:49731/frame", true, NavigationTarget::sub_frame},
      {Kind::frame, "https://maps.example.com/embed", false, NavigationTarget::sub_frame},
      {Kind::history, "http://127.0.0.1:49731/pos/", true, NavigationTarget::main_frame},
      {Kind::history, "http://127.0.0.1:49731/launch/?s=abc", false, NavigationTarget::main_frame},
      {Kind::new_window, "http://127.0.0.1:49731/receipt", true, NavigationTarget::new_window},
      {Kind::new_window, "https://example.com/", true, NavigationTarget::new_window},
  };
  StandInWebView web_view;
  const int code = run_backend(
      web_view,
      [&](DeferredShell& shell) {
        shell.set_navigation_guard([&](std::string_view url, NavigationTarget target) {
          seen.push_back({std::string(url), target});
          return url.starts_with("http://127.0.0.1:") || url.starts_with("tavoro://pages.invalid/");
        });
        shell.set_history_guard([&](std::string_view url) {
          history_seen.emplace_back(url);
          return !url.starts_with("http://127.0.0.1:49731/launch/");
        });
      },
      [&](WindowShell& shell) {
        for (const auto& c : cases) {
          seen.clear();
          bool answer = false;
          switch (c.kind) {
            case Kind::main_frame:
              answer = web_view.start_navigation(c.url);
              break;
            case Kind::frame:
              answer = web_view.start_navigation(c.url, true);
              break;
            case Kind::history:
              answer = web_view.start_navigation(c.url, false, true);
              break;
            case Kind::new_window:
              answer = web_view.request_new_window(c.url);
              break;
          }
          EXPECT_EQ(answer, c.goes_ahead) << c.url;
          EXPECT_EQ(seen, (std::vector<Seen>{{c.url, c.target}})) << c.url;
        }
        EXPECT_EQ(history_seen, (Strings{"http://127.0.0.1:49731/pos/", "http://127.0.0.1:49731/launch/?s=abc"}));
        shell.exit(0);
      });
  EXPECT_EQ(code, 0);
}

TEST(WebView2Shell, a_page_call_is_checked_with_the_origin_of_the_document_that_sent_it_and_answered_there) {
  struct Case {
    const char* source;  // the document the engine says sent the message
    const char* message;
    const char* answer;
  };
  const Case cases[] = {
      {"http://127.0.0.1:49731/pos/?x=1", R"({"id":1,"command":"computer_fonts","arguments":"{\"full\":true}"})",
       R"({"id":1,"ok":{"seen":{"full":true}}})"},
      {"tavoro://pages.invalid/offline.html?host=db1", R"({"id":2,"command":"computer_fonts","arguments":"{}"})",
       R"({"id":2,"ok":{"seen":{}}})"},
      {"http://localhost:49731/pos/", R"({"id":3,"command":"computer_fonts","arguments":"{}"})",
       R"({"id":3,"error":"command computer_fonts is not allowed from this page"})"},
      {"https://127.0.0.1:49731/pos/", R"({"id":4,"command":"computer_fonts","arguments":"{}"})",
       R"({"id":4,"error":"command computer_fonts is not allowed from this page"})"},
      // What the message says of itself counts for nothing.
      {"https://example.com/",
       R"({"id":5,"command":"computer_fonts","arguments":"{}","origin":"tavoro://pages.invalid"})",
       R"({"id":5,"error":"command computer_fonts is not allowed from this page"})"},
      {"about:blank", R"({"id":6,"command":"app_name","arguments":"{}"})",
       R"({"id":6,"error":"command app_name is not allowed from this page"})"},
      {"http://127.0.0.1:49731/pos/", R"({"id":7,"command":"app_name","arguments":"{}"})",
       R"({"id":7,"ok":"Tavoro POS"})"},
      {"http://127.0.0.1:49731/pos/", R"({"id":8,"command":"window_close","arguments":"{}"})",
       R"({"id":8,"error":"command window_close does not exist"})"},
      {"http://127.0.0.1:49731/pos/", R"({"id":9,"command":"computer_fonts","arguments":"[1]"})",
       R"({"id":9,"error":"command computer_fonts needs a JSON object of arguments"})"},
  };
  StandInWebView web_view;
  const int code = run_backend(
      web_view,
      [](DeferredShell& shell) {
        shell.register_command("computer_fonts", [](const CallContext& context, const Json& arguments, Reply reply) {
          EXPECT_EQ(context.window->label(), "main");
          reply(Json{{"seen", arguments}});
        });
      },
      [&](WindowShell& shell) {
        for (const auto& c : cases) {
          const auto before = web_view.posted_messages().size();
          web_view.receive_message(c.source, c.message);
          const Strings posted = web_view.posted_messages();
          ASSERT_EQ(posted.size(), before + 1) << c.message;
          EXPECT_EQ(posted.back(), c.answer) << c.source;
        }
        // Something that is no call of the bridge script is not answered.
        web_view.receive_message("http://127.0.0.1:49731/pos/", R"("hello")");
        EXPECT_EQ(web_view.posted_messages().size(), std::size(cases));
        shell.exit(0);
      });
  EXPECT_EQ(code, 0);
}

TEST(WebView2Shell, the_compiled_in_pages_are_served_with_their_type_and_nothing_else_is_found) {
  StandInWebView web_view;
  const int code = run_backend(
      web_view, [](DeferredShell&) {},
      [&](WindowShell& shell) {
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
        shell.exit(0);
      });
  EXPECT_EQ(code, 0);
}

TEST(WebView2Shell, a_failed_load_and_an_ended_web_process_reach_the_recovery_hooks) {
  Strings failures;
  Strings ended;
  StandInWebView web_view;
  const int code = run_backend(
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
        web_view.complete_navigation(false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
        // Replaced or refused loads and pages that answered are no failures.
        web_view.complete_navigation(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        web_view.complete_navigation(true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
        EXPECT_EQ(failures, Strings{"main http://127.0.0.1:49731/launch/?s=abc the connection was refused"});

        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
        EXPECT_EQ(ended, (Strings{"main it crashed", "main it stopped responding"}));
        // The browser process gone: a new web view is made at the page the window showed.
        web_view.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        EXPECT_EQ(ended.back(), "main the browser process ended");
        EXPECT_EQ(web_view.navigations(), Strings{"http://127.0.0.1:49731/launch/?s=abc"});
        shell.exit(0);
      });
  EXPECT_EQ(code, 0);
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
        HWND window = ::FindWindowW(L"TavoroPosMainWindow", nullptr);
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
  HWND button = ::FindWindowExW(window, nullptr, L"BUTTON", nullptr);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(window_text(button), "Exit");
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

constexpr const char* missing_runtime_text =
    "Tavoro POS needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\r\n\r\n"
    "Install the Microsoft Edge WebView2 Runtime, then start Tavoro POS again.";

TEST(WebView2Shell, without_a_runtime_a_plain_window_says_it_must_be_installed_and_its_exit_button_quits) {
  log::Capture lines;
  StandInWebView web_view;
  web_view.fail_environment(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  Notice notice;
  const int code = run_backend(
      web_view, [](DeferredShell&) {},
      [&](WindowShell& shell) {
        notice = read_notice();
        // A second start brings the notice forward, never a blank window.
        ASSERT_TRUE(shell.window("main")->show());
        EXPECT_FALSE(read_notice().main_shown);
        press_exit();
      });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(web_view.created());
  EXPECT_TRUE(notice.shown);
  EXPECT_FALSE(notice.main_shown);
  EXPECT_EQ(notice.text, missing_runtime_text);
  ASSERT_FALSE(lines.lines().empty());
  EXPECT_TRUE(lines.lines().front().starts_with("[ERROR] the WebView2 runtime is not installed: "))
      << lines.lines().front();
}

TEST(WebView2Shell, the_real_loader_with_no_runtime_in_the_prefix_shows_the_missing_runtime_window) {
  log::Capture lines;
  Notice notice;
  const int code = run_backend(
      system_web_view_environment(), [](DeferredShell&) {},
      [&](WindowShell&) {
        // The loader may answer later, on the loop.
        MSG message;
        for (int waited = 0; find_window(L"TavoroPosNotice") == nullptr && waited < 1000; ++waited) {
          while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
          ::Sleep(10);
        }
        notice = read_notice();
        press_exit();
      });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(notice.shown);
  EXPECT_EQ(notice.text, missing_runtime_text);
  EXPECT_FALSE(lines.lines().empty());
}

}  // namespace
}  // namespace tavoro::window

// The WebView2 backend against the system's own Edge WebView2 runtime, on a Windows machine that
// has one: the real program's window shell with the core's window hooks, a small till stand-in
// serving on a loopback port, and one table of checks of what only the real runtime can show.
// Where no runtime is registered (under wine, on the project's own machines) it says so and
// ends with 77, which ctest counts as skipped. Prints one line per check; ends with 0 when
// every check passed, 1 otherwise.
//
//   webview2_runtime_check                  the checks
//   webview2_runtime_check --second-start   (used by the checks) takes the foreground with a
//                                           window of its own, then starts a second time
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WebView2.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/win_support.h"
#include "shell/main_window.h"
#include "tests/support/http_test_server.h"
#include "window/local_pages.h"
#include "window/run_window_shell.h"

namespace {

using namespace tavoro;
using namespace std::chrono_literals;

constexpr char instance_name[] = "webview2-runtime-check";
constexpr int skipped = 77;

// The runtime's version as its loader reports it, or why there is none.
Result<std::string> runtime_version() {
  auto folder = platform::executable_folder();
  if (!folder) return fail(folder.error().text);
  using Available = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  auto entry = platform::module_symbol(*folder / "WebView2Loader.dll", "GetAvailableCoreWebView2BrowserVersionString");
  if (!entry) return fail("WebView2Loader.dll could not be loaded: " + entry.error().text);
  LPWSTR version = nullptr;
  const HRESULT found = reinterpret_cast<Available>(*entry)(nullptr, &version);
  if (FAILED(found) || version == nullptr) {
    return fail("no WebView2 runtime is registered on this computer (" +
                platform::win::system_message(static_cast<unsigned long>(found)) + ")");
  }
  std::string text = platform::win::to_utf8(version);
  ::CoTaskMemFree(version);
  return text;
}

// The till stand-in's pages: its till page, a download, a page with a frame and a sandboxed
// frame, a page busy for 20 s and its own 404.
std::string till_answer(const std::string& path) {
  auto page = [](int status, const std::string& reason, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
  };
  if (path == "/till/") {
    return page(200, "OK", "Content-Type: text/html; charset=utf-8\r\n", "<!doctype html><title>Till</title><p>Till");
  }
  if (path == "/export/sales.csv") {
    return page(200, "OK", "Content-Type: text/csv\r\nContent-Disposition: attachment; filename=sales.csv\r\n",
                "date,total\n2026-12-14,12.50\n");
  }
  if (path == "/frames/") {
    return page(200, "OK", "Content-Type: text/html; charset=utf-8\r\n",
                "<!doctype html><title>Frames</title><iframe src=\"/frame/\"></iframe>"
                "<iframe sandbox=\"allow-scripts\" src=\"/sandboxed-frame/\"></iframe>");
  }
  if (path == "/frame/" || path == "/sandboxed-frame/") {
    return page(200, "OK", "Content-Type: text/html; charset=utf-8\r\n",
                "<!doctype html><title>Frame</title><script>"
                "tavoroShell.invoke('computer_fonts', {check: 'frame', page: location.href});"
                "</script>");
  }
  if (path == "/busy/") {
    // The renderer stays unresponsive for 20 s; the runtime reports it every few seconds.
    return page(200, "OK", "Content-Type: text/html; charset=utf-8\r\n",
                "<!doctype html><title>Busy</title><script>"
                "tavoroShell.invoke('computer_fonts', {check: 'busy', page: location.href, stage: 'start'})"
                ".then(function () { var end = Date.now() + 20000; while (Date.now() < end) {}"
                " return tavoroShell.invoke('computer_fonts', {check: 'busy', page: location.href, stage: 'done'}); });"
                "</script>");
  }
  return page(404, "Not Found", "Content-Type: text/html; charset=utf-8\r\n",
              "<!doctype html><title>Not found</title><p>The till has no such page.");
}

// What the page and the engine told the check.
struct Report {
  std::string check;
  std::string page;
  std::string stage;
};

class Recorder {
 public:
  void report(Report report) {
    std::lock_guard lock(m_mutex);
    m_reports.push_back(std::move(report));
    m_changed.notify_all();
  }
  void note(std::string line) {
    std::lock_guard lock(m_mutex);
    m_notes.push_back(std::move(line));
    m_changed.notify_all();
  }
  // Waits for a report that `matches`, at most `limit`, running `poke` every half second.
  bool wait_for(const std::function<bool(const Report&)>& matches, std::chrono::milliseconds limit,
                const std::function<void()>& poke = [] {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& report : m_reports) {
        if (matches(report)) return true;
      }
      lock.unlock();
      poke();
      lock.lock();
      m_changed.wait_for(lock, 500ms);
    }
    return false;
  }
  bool has(const std::function<bool(const Report&)>& matches) const {
    std::lock_guard lock(m_mutex);
    return std::ranges::any_of(m_reports, matches);
  }
  std::vector<std::string> notes() const {
    std::lock_guard lock(m_mutex);
    return m_notes;
  }
  // Before each check: nothing reported, nothing noted.
  void clear() {
    std::lock_guard lock(m_mutex);
    m_reports.clear();
    m_notes.clear();
  }
  // Within a check: the page's reports so far are forgotten, what the engine reported stays.
  void forget_reports() {
    std::lock_guard lock(m_mutex);
    m_reports.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Report> m_reports;
  std::vector<std::string> m_notes;
};

// The processes of the runtime's browser this program started.
std::vector<DWORD> browser_processes() {
  std::vector<DWORD> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() && _wcsicmp(entry.szExeFile, L"msedgewebview2.exe") == 0) {
      found.push_back(entry.th32ProcessID);
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

class Checks {
 public:
  Checks(window::WindowShell& shell, Recorder& recorder, std::uint16_t till_port)
      : m_shell(shell), m_recorder(recorder), m_till("http://127.0.0.1:" + std::to_string(till_port)) {}

  int run() {
    const std::string error_page = std::string(window::local_page_origin) + "/error.html?reason=check";
    const std::string offline_page = std::string(window::local_page_origin) + "/offline.html?host=db1&port=5432";
    const struct {
      const char* what;
      std::function<bool()> check;
    } table[] = {
        {"tavoroShell exists on the start page", [&] { return shows_with_bridge(std::string(window::start_page_url)); }},
        {"tavoroShell exists on the error page", [&] { return shows_with_bridge(error_page); }},
        {"tavoroShell exists on the offline page", [&] { return shows_with_bridge(offline_page); }},
        {"the till page loads with tavoroShell", [&] { return shows_with_bridge(m_till + "/till/"); }},
        {"a frame of the till reaches the shell, a sandboxed one of the same address does not",
         [&] { return only_the_unsandboxed_frame_calls(); }},
        {"a download from the till leaves the till page in place", [&] { return download_keeps_till(); }},
        {"the till's own 404 page is shown as it is", [&] { return not_found_is_shown(); }},
        {"a page busy for 20 s does not end in the error page", [&] { return busy_page_survives(); }},
        {"killing the runtime's browser process brings the till back", [&] { return browser_comes_back(); }},
        {"a second start brings the window to the front", [&] { return second_start_comes_to_front(); }},
    };
    int failures = 0;
    for (const auto& row : table) {
      m_recorder.clear();
      const bool passed = row.check();
      if (!passed) ++failures;
      std::printf("%s: %s\n", passed ? "PASS" : "FAIL", row.what);
      for (const auto& note : m_recorder.notes()) std::printf("  %s\n", note.c_str());
      std::fflush(stdout);
    }
    std::printf("%d of %zu checks failed\n", failures, std::size(table));
    return failures == 0 ? 0 : 1;
  }

 private:
  window::Window& main() { return *m_shell.window("main"); }

  // Asks the page shown to report itself; a page without tavoroShell says nothing.
  void ask_page(const std::string& check) {
    (void)main().evaluate_script("window.tavoroShell && tavoroShell.invoke('computer_fonts', {check: '" + check +
                                 "', page: location.href})");
  }
  bool page_reports(const std::string& check, const std::string& address, std::chrono::milliseconds limit = 15s) {
    return m_recorder.wait_for([&](const Report& r) { return r.check == check && r.page.starts_with(address); }, limit,
                               [&] { ask_page(check); });
  }
  bool shows_with_bridge(const std::string& address) {
    if (!main().navigate(address)) return false;
    return page_reports("shown", address);
  }
  bool no_lost_page() {
    for (const auto& note : m_recorder.notes()) {
      if (note.starts_with("lost page") || note.starts_with("web process ended")) return false;
    }
    return true;
  }

  bool download_keeps_till() {
    if (!shows_with_bridge(m_till + "/till/")) return false;
    (void)main().evaluate_script("location.href = '/export/sales.csv'");
    std::this_thread::sleep_for(3s);
    m_recorder.forget_reports();
    return page_reports("after", m_till + "/till/") && no_lost_page();
  }

  bool only_the_unsandboxed_frame_calls() {
    if (!main().navigate(m_till + "/frames/")) return false;
    auto from = [this](std::string path) {
      return [address = m_till + path](const Report& r) { return r.check == "frame" && r.page.starts_with(address); };
    };
    const bool plain = m_recorder.wait_for(from("/frame/"), 15s);
    // The sandboxed frame loaded with the other; its call, were it let through, would be in by now.
    std::this_thread::sleep_for(3s);
    return plain && !m_recorder.has(from("/sandboxed-frame/"));
  }

  bool not_found_is_shown() { return shows_with_bridge(m_till + "/no-such-page") && no_lost_page(); }

  bool busy_page_survives() {
    if (!main().navigate(m_till + "/busy/")) return false;
    const bool done = m_recorder.wait_for([](const Report& r) { return r.check == "busy" && r.stage == "done"; }, 60s);
    // The runtime's reports of the busy spell may come a little after it.
    std::this_thread::sleep_for(5s);
    return done && no_lost_page() && page_reports("after", m_till + "/busy/");
  }

  bool browser_comes_back() {
    if (!shows_with_bridge(m_till + "/till/")) return false;
    const std::vector<DWORD> browsers = browser_processes();
    if (browsers.empty()) {
      m_recorder.note("no msedgewebview2.exe of this program was found");
      return false;
    }
    for (DWORD id : browsers) {
      if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
      }
    }
    m_recorder.forget_reports();
    return page_reports("back", m_till + "/till/", 30s);
  }

  bool second_start_comes_to_front() {
    if (!shows_with_bridge(m_till + "/till/")) return false;
    wchar_t program[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring command_line = L"\"" + std::wstring(program) + L"\" --second-start";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION second{};
    if (!::CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &second)) {
      m_recorder.note("the second start could not be started: " + platform::win::system_message(::GetLastError()));
      return false;
    }
    // The window must come to the front while the other program's window is still there: once
    // that program ends, the system would bring a window forward anyway.
    HWND window = ::FindWindowW(L"TavoroPosMainWindow", nullptr);
    bool other_in_front = false;
    bool came_to_front = false;
    for (int waited = 0; waited < 600 && ::WaitForSingleObject(second.hProcess, 100) == WAIT_TIMEOUT; ++waited) {
      const bool ours = window != nullptr && ::GetForegroundWindow() == window;
      if (!ours) other_in_front = true;
      if (ours && other_in_front) came_to_front = true;
    }
    DWORD exit_code = 1;
    const bool ended_with_0 = ::GetExitCodeProcess(second.hProcess, &exit_code) && exit_code == 0;
    if (exit_code == STILL_ACTIVE) ::TerminateProcess(second.hProcess, 1);
    ::CloseHandle(second.hThread);
    ::CloseHandle(second.hProcess);
    if (!ended_with_0) m_recorder.note("the second start did not end with 0");
    if (!came_to_front) m_recorder.note("the window did not come to the front");
    return ended_with_0 && came_to_front;
  }

  window::WindowShell& m_shell;
  Recorder& m_recorder;
  const std::string m_till;
};

// The second start: the newest process may take the foreground, so it does, with a window of
// its own; then it starts the program again, which hands over to the running one.
int second_start(int argc, char** argv) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"Another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                                  200, nullptr, nullptr, nullptr, nullptr);
  ::SetForegroundWindow(window);
  auto options = window::default_run_options();
  options.instance_name = instance_name;
  const int code = window::run_window_shell(argc, argv, options, [](window::WindowShell&) -> Status {
    return fail("the checks' program is not running");
  });
  // The window stays a moment, so that the running program must take the foreground from it.
  ::Sleep(3000);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--second-start") == 0) return second_start(1, argv);
  const auto version = runtime_version();
  if (!version) {
    std::printf("skipped: %s\n", version.error().text.c_str());
    return skipped;
  }
  std::printf("the WebView2 runtime is version %s\n", version->c_str());

  auto* recorder = new Recorder();
  auto* till = new testing::HttpTestServer(
      [](int, const testing::HttpTestServer::Request& request) { return till_answer(request.path); });
  shell::ShellState* state = nullptr;
  auto options = window::default_run_options();
  options.instance_name = instance_name;
  const int code = window::run_window_shell(argc, argv, options, [&](window::WindowShell& shell) -> Status {
    state = new shell::ShellState(shell);
    shell::register_window_hooks(*state);
    shell.grant_till_port(till->port());
    // The page's reports come through a command the page may call.
    shell.register_command("computer_fonts", [recorder](const window::CallContext&, const window::Json& arguments,
                                                        window::Reply reply) {
      recorder->report({.check = arguments.value("check", ""),
                        .page = arguments.value("page", ""),
                        .stage = arguments.value("stage", "")});
      reply(window::Json::object());
    });
    shell.set_load_failure_handler([recorder](window::Window&, std::string_view url, std::string_view error) {
      recorder->note("lost page " + std::string(url) + ": " + std::string(error));
      return false;
    });
    shell.set_web_process_handler([recorder](window::Window&, std::string_view reason) {
      recorder->note("web process ended: " + std::string(reason));
    });
    std::thread([&shell, recorder, till] {
      Checks checks(shell, *recorder, till->port());
      shell.exit(checks.run());
    }).detach();
    return {};
  });
  std::fflush(stdout);
  std::_Exit(code);
}

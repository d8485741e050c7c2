// The real Windows window shell with the core's window and tray behaviour, on the stand-in web
// view (the real runtime cannot run under wine), for the test that looks at the window and the
// tray on a display (src/window/webview2_window_test.sh). Prints "ready" once set up; a
// second start hands over and ends with 0.
// Environment: TAVORO_TEST_INSTANCE (instance name), TAVORO_TEST_LOG_DIR (where shell.log goes).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/log.h"
#include "shell/main_window.h"
#include "stand_in_webview2.h"
#include "window/run_window_shell.h"
#include "window/webview2_shell.h"

int main(int argc, char** argv) {
  using namespace tavoro;
  auto options = window::default_run_options();
  if (const char* name = std::getenv("TAVORO_TEST_INSTANCE")) options.instance_name = name;
  // Lives as long as the process: the backend holds its objects to the end.
  auto* web_view = new testing::StandInWebView();
  options.toolkit = [web_view](window::ToolkitStart& start) {
    return window::run_webview2_shell(start, web_view->factory());
  };
  std::unique_ptr<shell::ShellState> state;
  const int code = window::run_window_shell(argc, argv, options, [&](window::WindowShell& shell) -> Status {
    state = std::make_unique<shell::ShellState>(shell);
    if (const char* logs = std::getenv("TAVORO_TEST_LOG_DIR")) log::open_shell_log(logs);
    shell::register_window_hooks(*state);
    shell::create_tray(*state);
    std::printf("ready\n");
    std::fflush(stdout);
    return {};
  });
  std::fflush(stdout);
  std::_Exit(code);
}

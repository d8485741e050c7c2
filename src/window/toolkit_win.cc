// The program's start on Windows: the WebView2 shell, built into the program, on the system's
// WebView2 runtime.
#include "window/toolkit_module.h"
#include "window/webview2_shell.h"

namespace tavoro::window {

void prepare_toolkit() {}

// Windows always has a desktop to show a window on.
Status toolkit_can_show() { return {}; }

Result<Toolkit> platform_toolkit(const std::filesystem::path&) {
  return Toolkit([](ToolkitStart& start) { return run_webview2_shell(start, system_web_view_environment()); });
}

}  // namespace tavoro::window

// What the program hands the window toolkit once start-up has begun (run_window_shell.cc): on
// Linux the module libtavoro_window_gtk.so, loaded only then; on Windows the WebView2 shell.
// The toolkit builds the main window, lets its shell take over from the deferred shell the core was
// given, and runs the event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "window/deferred_shell.h"
#include "window/single_instance.h"

namespace tavoro::window {

struct ToolkitStart {
  int* argc = nullptr;
  char*** argv = nullptr;
  InstanceSlot* slot = nullptr;  // moved into the toolkit's shell
  std::string instance_name;
  DeferredShell* deferred = nullptr;
  // Called on the main thread once the main window is built at `page_loaded`: the toolkit's
  // shell takes over.
  std::function<void(WindowShell& toolkit_shell, const std::string& page_loaded)> take_over;
};

// The module's entry: returns the code given to WindowShell::exit, or 1 when the toolkit
// cannot start (the reason printed to standard error).
using RunToolkit = int (*)(ToolkitStart& start);
inline constexpr const char* run_toolkit_symbol = "tavoro_run_window_toolkit";
inline constexpr const char* toolkit_module_name = "libtavoro_window_gtk.so";

// A toolkit's entry as the program's start calls it.
using Toolkit = std::function<int(ToolkitStart& start)>;

// The platform's side of the program's start, on the main thread (toolkit_linux.cc: GTK and
// WebKitGTK from the module beside the program; toolkit_win.cc: the WebView2 shell built in).
// Before setup starts any thread: what the toolkit needs set in the process.
void prepare_toolkit();
// Whether the toolkit can show a window here; the reason when not.
Status toolkit_can_show();
// The platform's toolkit; `module` is where the GTK module lies.
Result<Toolkit> platform_toolkit(const std::filesystem::path& module);

}  // namespace tavoro::window

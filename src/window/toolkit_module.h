// What the program hands the window toolkit's module (libtavoro_window_gtk.so), which it
// loads once start-up has begun (run_window_shell.cc): the module initialises the toolkit,
// builds the main window, lets its shell take over from the stand-in the core was given, and
// runs the event loop.
#pragma once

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
  DeferredShell* stand_in = nullptr;
  // Called on the main thread once the main window is built at `page_loaded`: the toolkit's
  // shell takes over.
  std::function<void(WindowShell& toolkit_shell, const std::string& page_loaded)> take_over;
};

// The module's entry: returns the code given to WindowShell::exit, or 1 when the toolkit
// cannot start (the reason printed to standard error).
using RunToolkit = int (*)(ToolkitStart& start);
inline constexpr const char* run_toolkit_symbol = "tavoro_run_window_toolkit";
inline constexpr const char* toolkit_module_name = "libtavoro_window_gtk.so";

}  // namespace tavoro::window

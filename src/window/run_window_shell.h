// Starting the window shell from the program's main: the single-instance check, the setup
// callback, then the window toolkit (a module loaded only now, so that start-up need not wait
// for its libraries) with the main window, its web view and page bridge, and the event loop.
// Call once, from the process's main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "window/toolkit_module.h"
#include "window/window_shell.h"

namespace tavoro::window {

struct RunOptions {
  // Names the single-instance slot (a socket and a lock file in $XDG_RUNTIME_DIR, or in
  // the data folder when it is not set). Two processes with the same name are one instance.
  std::string instance_name;
  // The first page of the main window; empty means the start page of the local pages.
  std::string first_page;
  // The window toolkit's module (Linux).
  std::filesystem::path toolkit_module;
  // The toolkit to run instead of the platform's own (the tests' stand-in web view).
  Toolkit toolkit;
};

// The defaults: instance_name is the application identifier, the first page the start page,
// the toolkit's module the one beside the program.
RunOptions default_run_options();

// When another instance runs under options.instance_name, asks it to show its window and
// returns 0 at once (no window is created). Otherwise calls setup on the main thread with the
// shell, whose main window stands at its first page until the toolkit has built it (a failed
// setup ends the program with its error printed to standard error and exit code 1), then
// loads the toolkit, builds the main window from the compiled-in configuration, runs the
// event loop and returns the code given to WindowShell::exit. No display, or a toolkit that
// cannot be loaded or started: prints the reason and returns 1.
int run_window_shell(int argc, char** argv, const RunOptions& options,
                     const std::function<Status(WindowShell&)>& setup);

}  // namespace tavoro::window

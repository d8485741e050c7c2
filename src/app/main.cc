// tavoro_pos_desktop: the program the user starts. A second start hands over to the running
// instance; otherwise start-up runs while the window toolkit is still to load, the toolkit then
// builds the main window, and the event loop runs until the shell ends itself (exit code 0) or
// is killed.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/app_config.h"
#include "fonts/catalogue.h"
#include "fonts/commands.h"
#include "platform/app_identity.h"
#include "platform/memory.h"
#include "shell/commands.h"
#include "shell/main_window.h"
#include "shell/setup.h"
#include "window/run_window_shell.h"

int main(int argc, char** argv) {
  using namespace tavoro;
  platform::return_large_blocks_when_freed();
  // Before any window: a failure only leaves the taskbar grouping the windows by program file.
  (void)platform::set_application_identity(config::identifier);
  // Shared with the shell's threads for the life of the process, so never destroyed.
  auto* catalogue = new fonts::FontCatalogue();
  auto* font_worker = new fonts::FontWorker(*catalogue);
  shell::ShellState* state = nullptr;

  const int code =
      window::run_window_shell(argc, argv, window::default_run_options(), [&](window::WindowShell& shell) -> Status {
        state = new shell::ShellState(shell);
        shell::register_window_hooks(*state);
        shell::register_commands(*state, *font_worker);
        return shell::setup(*state);
      });
  // The shell's threads may still be running: end the process without tearing down objects
  // they use. The log writes every line through, so nothing is lost.
  std::fflush(nullptr);
  std::_Exit(code);
}

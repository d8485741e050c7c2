// The page commands: the shell's command table, registered with the window shell's bridge
// (which has already checked the page permissions). All run on the main thread except the
// two font commands, which a worker answers, and the relaunches, which run on retry threads.
#pragma once

#include <memory>

#include "fonts/commands.h"
#include "shell/launch.h"
#include "shell/shell_state.h"

namespace tavoro::shell {

struct CommandSettings {
  LaunchSettings launch{};
};

// Registers the nine commands with the window shell. The worker answers the font commands
// and must outlive the window shell's event loop.
void register_commands(ShellState& state, fonts::FontWorker& font_worker, CommandSettings settings = {});

// A relaunch on a thread of its own with the main window and its current page origin;
// nothing happens without a main window or before Environment is registered.
void start_retry_thread(ShellState& state, const LaunchSettings& settings);

}  // namespace tavoro::shell

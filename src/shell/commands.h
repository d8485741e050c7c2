// The page commands: the shell's command table, registered with the window shell's bridge
// (which has already checked the page permissions). All run on the main thread except the
// two font commands, which a worker answers, and the relaunches, which run on retry threads.
#pragma once

#include <memory>

#include "fonts/commands.h"
#include "shell/shell_state.h"

namespace tavoro::shell {

// Registers the shell's commands (config::granted_shell_commands) with the window shell. The
// worker answers the font commands and must outlive the window shell's event loop.
void register_commands(ShellState& state, fonts::FontWorker& font_worker);

// A relaunch of the till session on a thread of its own; nothing happens without a main
// window or before start-up registered the session.
void start_retry_thread(ShellState& state);

}  // namespace tavoro::shell

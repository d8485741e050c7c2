// Start-up: the spine that runs once on the main thread before the window toolkit builds the
// main window (the core's window stands at its first page until then) and before anything is
// shown. It prepares the data folder, the shell log, the secret key, the till server's port,
// the job, the control listener and the database choice, registers the shared objects and the
// page recovery hooks, and starts the control-listener, launch and till-watch threads.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "shell/shell_state.h"
#include "shell/till_session.h"
#include "shell/till_watch.h"

namespace tavoro::shell {

struct SetupSettings {
  // Where the till server's program files are; by default the executable's folder.
  std::optional<std::filesystem::path> resource_folder;
  // The data folder; by default the per-user one (data_folder::resolve_data_folder).
  std::optional<std::filesystem::path> data_folder;
  LaunchSettings launch{};
  // Whether the launch thread runs the update loop after the first successful launch.
  bool check_for_updates = true;
  WatchSettings watch{};
};

// Fatal failures (no main window, no resource or data folder, folders that cannot be made)
// come back as errors and the program stops; the others show the error page or are logged.
Status setup(ShellState& state, const SetupSettings& settings = {});

}  // namespace tavoro::shell

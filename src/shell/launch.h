// The launch sequence: from no till server to the till page in the main window, or to one of
// the shell's trouble pages saying why not. Runs on the launch thread, a retry thread or the
// control-listener thread; launches are serialised by ShellState::launch_mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "till_server/environment.h"
#include "backup/snapshot.h"
#include "common/error.h"
#include "till_server/readiness.h"
#include "shell/shell_state.h"
#include "window/window_shell.h"

namespace tavoro::shell {

struct LaunchSettings {
  int readiness_seconds = 90;
  std::chrono::milliseconds server_check_timeout{3000};
  till_server::ProbeTiming probe{};
  backup::SnapshotPacing snapshot{};
  // Automatic restarts: no new upgrade backup while pos.sqlite3 is unchanged since the last
  // one this process took; that one serves again.
  bool reuse_unchanged_snapshot = false;
};

// Every byte of the UTF-8 text as %XX with upper-case hexadecimal digits.
std::string encode_every_byte(std::string_view text);

void show_error_page(window::Window* window, std::string_view page_origin, std::string_view why,
                     std::string_view detail);
void show_offline_page(window::Window* window, std::string_view page_origin, std::string_view host,
                       std::uint16_t port, std::string_view detail);

// Whether a database server accepts TCP connections: every resolved address in turn, each
// within the time-out. The failure text names the host or the last address tried.
Status check_database_server(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout);

// One launch; true only when the till page was opened (till_up is then true).
bool launch(ShellState& state, window::Window* window, const std::string& page_origin,
            till_server::Environment& environment, const LaunchSettings& settings = {});

// A restart the page or the till server asked for (and says so in the log): stops the server,
// applies a pending start over, re-reads the database choice, launches.
bool relaunch(ShellState& state, window::Window* window, const std::string& page_origin,
              till_server::Environment& environment, const LaunchSettings& settings = {});

// relaunch for the till watch: under the launch mutex it first asks `still_needed`, so a
// relaunch that another thread finished while this one waited is not repeated; the log says
// only what the watch itself noticed. Returns whether the till is up afterwards.
bool relaunch_if(ShellState& state, window::Window* window, const std::string& page_origin,
                 till_server::Environment& environment, const LaunchSettings& settings,
                 const std::function<bool()>& still_needed);

// The launch thread's work: the first launch; after a successful one, the daily cloud
// synchronisation on its own thread and then `after_first_launch` (the update loop).
void run_launch_thread(ShellState& state, window::Window* window, std::string page_origin,
                       std::shared_ptr<till_server::Environment> environment,
                       const std::function<void()>& after_first_launch, const LaunchSettings& settings = {});

}  // namespace tavoro::shell

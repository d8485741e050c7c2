// The till watch: keeps the till running after it was up. It notices a till server that
// ended by itself or stopped answering its health address, shows the restarting page and
// relaunches through the normal relaunch path, pausing between automatic attempts that fail.
// Runs on its own thread (run); restart_pause is pure and may be called anywhere.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "config/app_config.h"
#include "shell/launch.h"
#include "shell/shell_state.h"
#include "till_server/environment.h"

namespace tavoro::shell {

struct PauseSchedule {
  std::chrono::milliseconds first = config::recovery.first_restart_pause;
  std::chrono::milliseconds cap = config::recovery.restart_pause_cap;
};

// The pause before the next automatic relaunch, when `attempts` automatic relaunches were
// already made since the till last stayed up long enough: none before the first, then
// first, 2 x first, 4 x first ... never more than cap.
std::chrono::milliseconds restart_pause(int attempts, const PauseSchedule& schedule = {});

struct WatchSettings {
  std::chrono::milliseconds server_check_interval = config::recovery.server_check_interval;
  std::chrono::milliseconds health_probe_interval = config::recovery.health_probe_interval;
  std::chrono::milliseconds health_probe_limit{2000};
  int health_failures_before_hang = config::recovery.health_failures_before_hang;
  PauseSchedule pauses{};
  // Up this long without a fault: the next fault starts the pauses over.
  std::chrono::milliseconds steady_after = config::recovery.steady_after;
  LaunchSettings launch{};
};

// The restarting page's address beside the page origin: restarting.html, with the number of
// automatic attempts that failed and the seconds to the next one when there is a pause.
std::string restarting_page_reference(int failed_attempts, std::chrono::milliseconds pause);

// Shows the restarting page; a failure is logged.
void show_restarting_page(window::Window* window, std::string_view page_origin, int failed_attempts,
                          std::chrono::milliseconds pause);

// Watches until `stop` is requested. Manual retries and the till server's restart requests
// go through relaunch on their own threads and are never delayed by the watch's pauses;
// the launch mutex keeps every relaunch, the watch's included, one at a time.
void run_till_watch(std::stop_token stop, ShellState& state, std::shared_ptr<till_server::Environment> environment,
                    std::string page_origin, const WatchSettings& settings = {});

}  // namespace tavoro::shell

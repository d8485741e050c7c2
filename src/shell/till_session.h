// One run's till session: what every launch of the run needs (the environment, the main
// window, the start address, the launch settings) and what is done with them (the till's
// addresses, the trouble pages in the main window, stopping the till server). Start-up builds
// it once the shared objects exist and registers it in ShellState; launch, relaunch, the till
// watch, the page commands and page recovery all take it. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backup/database_stamp.h"
#include "backup/snapshot.h"
#include "common/error.h"
#include "shell/shell_state.h"
#include "till_server/environment.h"
#include "till_server/readiness.h"
#include "window/window_shell.h"

namespace tavoro::shell {

// How the launches of a run behave; fixed for the run.
struct LaunchSettings {
  int readiness_seconds = 90;
  std::chrono::milliseconds server_check_timeout{3000};
  till_server::ProbeTiming probe{};
  backup::SnapshotPacing snapshot{};
};

class TillSession {
 public:
  TillSession(ShellState& state, std::shared_ptr<till_server::Environment> environment, std::string page_origin,
              LaunchSettings settings = {});

  ShellState& state() const { return m_state; }
  till_server::Environment& environment() const { return *m_environment; }
  const std::shared_ptr<till_server::Environment>& shared_environment() const { return m_environment; }
  // The main window's address at start-up (main_window.h), which the trouble pages are
  // addressed beside.
  const std::string& page_origin() const { return m_page_origin; }
  const LaunchSettings& launch_settings() const { return m_settings; }
  // The main window as the window shell has it now (the toolkit's once it has taken over).
  window::Window* main_window() const { return m_state.main_window(); }

  // The till page through the launch address, which sets the till session up on the till
  // server's side. The address carries the launch secret: it is never logged.
  std::string launch_address() const;
  // Both open it only once prove_till_port succeeds, in the main window or the given one.
  Status open_till_page() const;
  Status open_till_page(window::Window& window) const;
  // Whether the till port's listener is the till server in Backend's slot (or its descendant):
  // the window is sent to the till only then, so a program that took the port never gets the
  // launch secret or the till's commands. Failures: "no till server is running" and those of
  // till_server::prove_till_server_port.
  Status prove_till_port() const;
  // The till's own exit page, which closes the day and then asks the shell to quit.
  std::string exit_address() const;

  void show_error_page(std::string_view why, std::string_view detail) const;
  void show_offline_page(std::string_view host, std::uint16_t port, std::string_view detail) const;
  void show_restarting_page(int failed_attempts, std::chrono::milliseconds pause) const;

  // Clears till_up and stops a running till server.
  void stop_server() const;

  // Held for a whole launch or relaunch: launches asked for from different threads run one
  // after another, so two never race on one database or leave two till servers running.
  std::mutex launch_mutex;

  // The last upgrade backup of this run, so that relaunches reuse it while the database is
  // unchanged instead of pruning the older snapshots away. Guarded by launch_mutex.
  std::optional<backup::TakenSnapshot> last_snapshot;

  // Set when a till page failed to load while the till was up: the till watch opens the till
  // page again once the till server answers.
  std::atomic<bool> till_page_lost{false};

 private:
  ShellState& m_state;
  std::shared_ptr<till_server::Environment> m_environment;
  std::string m_page_origin;
  LaunchSettings m_settings;
};

// Start-up: builds the run's session and registers it in the state.
std::shared_ptr<TillSession> start_session(ShellState& state, std::shared_ptr<till_server::Environment> environment,
                                           std::string page_origin, LaunchSettings settings = {});

// Clears till_up and stops a running till server; before start-up registered the shared
// objects it only clears till_up.
void stop_server(ShellState& state);

}  // namespace tavoro::shell

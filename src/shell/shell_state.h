// The objects shared while the shell runs: the window shell, the runner of its background
// work, the till_up flag and the managed objects that start-up registers (Backend, the
// pending-update slot with its installer-failed flag, Environment). Before registration, or when start-up ended early, the managed objects
// are absent and the commands and the tray work in their reduced way.
// Any thread; the managed objects are published once and never replaced.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "backup/database_stamp.h"
#include "shell/background_runner.h"
#include "till_server/environment.h"
#include "window/window_shell.h"

namespace tavoro::till_server {
class Backend;
}
namespace tavoro::update {
class PendingUpdateSlot;
}

namespace tavoro::shell {

struct ShellState {
  explicit ShellState(window::WindowShell& window_shell, BackgroundRunner& runner = thread_runner())
      : shell(window_shell), background(runner) {}

  window::WindowShell& shell;
  // Every thread the shell starts besides the event loop's is started through this.
  BackgroundRunner& background;

  // True from a successful launch until the next stop_server.
  std::atomic<bool> till_up{false};

  // Set when a till page failed to load while the till was up: the till watch opens the
  // till page again once the till server answers.
  std::atomic<bool> till_page_lost{false};

  // Registered by start-up once the shared objects are built, in this order.
  std::atomic<std::shared_ptr<till_server::Backend>> backend;
  std::atomic<std::shared_ptr<update::PendingUpdateSlot>> pending_update;
  std::atomic<std::shared_ptr<till_server::Environment>> environment;

  // Held for a whole launch or relaunch: launches asked for from different threads run one
  // after another, so two never race on one database or leave two till servers running.
  std::mutex launch_mutex;

  // Addresses whose load in a frame the navigation guard refused and logged already.
  std::mutex refused_frames_mutex;
  std::set<std::string> refused_frame_addresses;

  // The last upgrade backup this process took, so that automatic restarts in a row reuse it
  // while the database is unchanged instead of pruning the older snapshots away. Guarded by
  // launch_mutex.
  std::optional<backup::TakenSnapshot> last_snapshot;
};

}  // namespace tavoro::shell

// The objects shared while the shell runs: the window shell, the runner of its background
// work, the till_up flag and the managed objects that start-up registers (Backend, the
// pending-update slot with its installer-failed flag, the till session with its Environment).
// Before registration, or when start-up ended early, the managed objects are absent and the
// commands and the tray work in their reduced way.
// Any thread; the managed objects are published once and never replaced.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "shell/background_runner.h"
#include "window/window_shell.h"

namespace tavoro::till_server {
class Backend;
}
namespace tavoro::update {
class PendingUpdateSlot;
}

namespace tavoro::shell {

class TillSession;

inline constexpr std::string_view main_window_label = "main";

struct ShellState {
  explicit ShellState(window::WindowShell& window_shell, BackgroundRunner& runner = thread_runner())
      : shell(window_shell), background(runner) {}

  window::WindowShell& shell;
  // Every thread the shell starts besides the event loop's is started through this.
  BackgroundRunner& background;

  window::Window* main_window() const { return shell.window(main_window_label); }

  // True from a successful launch until the next stop_server.
  std::atomic<bool> till_up{false};

  // Registered by start-up once the shared objects are built, in this order.
  std::atomic<std::shared_ptr<till_server::Backend>> backend;
  std::atomic<std::shared_ptr<update::PendingUpdateSlot>> pending_update;
  std::atomic<std::shared_ptr<TillSession>> session;

  // Addresses whose load in a frame the navigation guard refused and logged already.
  std::mutex refused_frames_mutex;
  std::set<std::string> refused_frame_addresses;
};

}  // namespace tavoro::shell

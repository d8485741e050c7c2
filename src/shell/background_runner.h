// The one owner of the shell's background work: start-up, the launch thread and the page
// commands start their long-running or fire-and-forget work through it (the launch thread,
// the control listener, the daily cloud synchronisation, each retry). The real runner gives
// each piece a detached thread of its own; tests hand the shell a fake runner instead
// (tests/support/fake_background_runner.h) and ask it what was started. Any thread.
#pragma once

#include <functional>
#include <string>

namespace tavoro::shell {

// Names of the background work, as the tests' fake runner reports them.
namespace work {
inline constexpr const char* launch = "launch";
inline constexpr const char* control_listener = "control listener";
inline constexpr const char* cloud_sync = "cloud sync";
inline constexpr const char* retry = "retry";
inline constexpr const char* till_watch = "till watch";
}  // namespace work

class BackgroundRunner {
 public:
  virtual ~BackgroundRunner() = default;
  // Runs `body` away from the calling thread. It ends on its own or lasts for the life of the
  // process; nothing waits for it.
  virtual void start(std::string name, std::function<void()> body) = 0;
};

// Each piece of work on a detached thread of its own.
class ThreadRunner final : public BackgroundRunner {
 public:
  void start(std::string name, std::function<void()> body) override;
};

// The process's thread runner, the default of every ShellState.
BackgroundRunner& thread_runner();

}  // namespace tavoro::shell

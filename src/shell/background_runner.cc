// Background work on detached threads.
#include "shell/background_runner.h"

#include <thread>

namespace tavoro::shell {

void ThreadRunner::start(std::string, std::function<void()> body) { std::thread(std::move(body)).detach(); }

BackgroundRunner& thread_runner() {
  static ThreadRunner runner;
  return runner;
}

}  // namespace tavoro::shell

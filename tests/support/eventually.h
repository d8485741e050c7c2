// Waiting in tests for something another thread or process does: polls a condition until it
// holds or the limit passes. The limit only bounds a failing test; a passing one returns as
// soon as the condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavoro::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tavoro::testing

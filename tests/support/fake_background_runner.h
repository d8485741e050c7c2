// The background runner of the core's tests: it records the work the shell starts, by name,
// and runs nothing until the test asks; then it runs it on the test's thread. Any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/background_runner.h"

namespace tavoro::testing {

class FakeBackgroundRunner final : public shell::BackgroundRunner {
 public:
  void start(std::string name, std::function<void()> body) override {
    std::lock_guard lock(m_mutex);
    m_started.push_back(name);
    m_waiting.emplace_back(std::move(name), std::move(body));
  }

  // The names of everything started so far, in order.
  std::vector<std::string> started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
  }

  // Runs the oldest waiting work of that name here and now; false when there is none.
  bool run(std::string_view name) {
    auto body = take(name);
    if (!body) return false;
    body();
    return true;
  }

 private:
  std::function<void()> take(std::string_view name) {
    std::lock_guard lock(m_mutex);
    const auto found = std::ranges::find_if(m_waiting, [&](const auto& entry) { return entry.first == name; });
    if (found == m_waiting.end()) return {};
    auto body = std::move(found->second);
    m_waiting.erase(found);
    return body;
  }

  mutable std::mutex m_mutex;
  std::vector<std::string> m_started;
  std::vector<std::pair<std::string, std::function<void()>>> m_waiting;
};

}  // namespace tavoro::testing

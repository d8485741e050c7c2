// The running system through the standard library, the same on every system.
#include "platform/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavoro::platform {

std::chrono::system_clock::time_point wall_clock_now() { return std::chrono::system_clock::now(); }

void pause_thread(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// hardware_concurrency returns 0 when the count is unknown, so 1 is the floor.
unsigned processor_count() { return std::max(1u, std::thread::hardware_concurrency()); }

std::optional<std::string> environment_variable(const char* name) {
  // getenv returns null for an unset variable; the text is copied since a later change of the
  // environment may invalidate the pointer.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The third argument of setenv, 1, replaces an existing value, as _putenv_s does.
void set_environment_variable(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void write_standard_output(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so the text is not held back in the stream's buffer.
  std::fflush(stdout);
}

void write_standard_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavoro::platform

// What the core asks of the running system beside files and processes: the wall clock, a
// pause of the calling thread, the number of processors, the program's environment, and its
// standard output and error. The same code on every system (system.cc). Any thread, unless
// said otherwise.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavoro::platform {

// The current time of the wall clock.
std::chrono::system_clock::time_point wall_clock_now();

// Blocks the calling thread for `duration`.
void pause_thread(std::chrono::milliseconds duration);

// Processors the system runs threads on; at least 1.
unsigned processor_count();

// The value of the program's environment variable; nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

// Sets a variable of the program's environment, which the programs it starts inherit unless
// they are given an environment of their own. Only while no other thread may be reading the
// environment.
void set_environment_variable(const char* name, const std::string& value);

// Writes text to the program's standard output or standard error, as it stands.
void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);

}  // namespace tavoro::platform

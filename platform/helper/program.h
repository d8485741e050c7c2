// The helper program (platform/helper) as a sealed in-memory file (an unnamed file in a temporary
// folder where the system runs no program from memory), made once per process and kept open for
// its life. Any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace tavoro::platform::helper {

// The descriptor of the program (close-on-exec, above the helper's fixed descriptors).
Result<int> program_fd();

// A path that runs the program, for exec and posix_spawn: /proc/self/fd/{descriptor}.
std::string program_path(int fd);

}  // namespace tavoro::platform::helper

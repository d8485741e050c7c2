// Loopback sockets. Linux backend in socket_linux.cc. Any thread.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace tavoro::platform {

// A port on 127.0.0.1 that is free now: bound with port 0, read back, released again. The
// port is not held afterwards. Error: the failed step with the system's message.
Result<std::uint16_t> free_loopback_port();

}  // namespace tavoro::platform

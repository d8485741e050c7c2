// Cryptographically secure random bytes from the operating system. Any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace tavoro::platform {

Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count);

}  // namespace tavoro::platform

// Linux: getrandom(2), which blocks only until the kernel's pool is first seeded.
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace tavoro::platform {

Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno("no random bytes from the system");
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace tavoro::platform

// Windows: BCryptGenRandom with the system's preferred generator.
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include <fmt/format.h>

namespace tavoro::platform {

// Fills the vector piece by piece; a count of 0 skips the loop and returns an empty vector.
Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    // Each call takes at most 1 << 20 bytes, so the length fits a ULONG; 3 << 20 bytes take three
    // calls.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - filled, 1 << 20));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return fail(fmt::format("no random bytes from the system: status 0x{:08x}", static_cast<ULONG>(status)));
    }
    filled += chunk;
  }
  return bytes;
}

}  // namespace tavoro::platform

// Base64 encoding on Windows: the system's CryptBinaryToStringA (padded, no line breaks).
#include "common/base64.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <cstdlib>

namespace tavoro::text {

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  constexpr DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  // The length is a DWORD: encode in large chunks of whole 3-byte groups.
  constexpr std::size_t chunk = 3 * 1024 * 1024;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + 1);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto length = static_cast<DWORD>(std::min(chunk, bytes.size() - done));
    DWORD size = 0;
    // Encoding in memory cannot fail for valid arguments: a failure here is a broken system.
    if (!CryptBinaryToStringA(bytes.data() + done, length, flags, nullptr, &size)) std::abort();
    const std::size_t written = out.size();
    out.resize(written + size);
    if (!CryptBinaryToStringA(bytes.data() + done, length, flags, out.data() + written, &size)) std::abort();
    // On success `size` no longer counts the terminating zero.
    out.resize(written + size);
    done += length;
  }
  return out;
}

}  // namespace tavoro::text

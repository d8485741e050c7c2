// Base64 encoding on Linux: OpenSSL's encoder (padded, no line breaks).
#include "common/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tavoro::text {

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t done = 0;
  // EVP_EncodeBlock takes an int length: encode in large chunks of whole 3-byte groups.
  constexpr std::size_t chunk = 3 * 1024 * 1024;
  out.resize((bytes.size() + 2) / 3 * 4 + 1);
  std::size_t written = 0;
  while (done < bytes.size()) {
    const std::size_t length = std::min(chunk, bytes.size() - done);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + done, static_cast<int>(length)));
    done += length;
  }
  out.resize(written);
  return out;
}

}  // namespace tavoro::text

// Base64 with the standard alphabet of RFC 4648: the encoder (the system's: OpenSSL on Linux,
// CryptBinaryToStringA on Windows; padded, no line breaks), used for the font files and
// manifest signatures, and the decoder the release manifest's signature is read with. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavoro::text {

std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// Decoding stops at the first "=", after which only further "=" may follow; leftover bits
// are dropped, and any other character outside the alphabet, white space included (also
// after the padding), makes it fail. This is the manifest signature's rule, looser at the end than OpenSSL's decoder
// and stricter about white space, hence a decoder of its own.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace tavoro::text

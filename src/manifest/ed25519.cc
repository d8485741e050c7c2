// Reading and writing the PEM form of Ed25519 public keys (RFC 8410), and the signature's
// range check; the same on every system.
#include "manifest/ed25519.h"

#include <algorithm>
#include <optional>

#include "common/base64.h"

namespace tavoro::manifest {
namespace {

constexpr std::string_view begin_line = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view end_line = "-----END PUBLIC KEY-----";

// SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING (no unused bits) } before the 32 key bytes.
constexpr std::array<std::uint8_t, 12> der_prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<std::uint8_t, 3> ed25519_oid = {0x2b, 0x65, 0x70};

// The order of the group, little-endian: S must be below it.
constexpr std::array<std::uint8_t, 32> group_order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// One DER element: its tag and its contents.
struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> contents;
};

// Reads the element at the front of `bytes` and advances past it.
std::optional<Element> next_element(std::span<const std::uint8_t>& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::uint8_t tag = bytes[0];
  std::size_t length = bytes[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 2 || bytes.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    header += count;
  }
  if (bytes.size() - header < length) return std::nullopt;
  Element element{tag, bytes.subspan(header, length)};
  bytes = bytes.subspan(header + length);
  return element;
}

}  // namespace

Result<Ed25519PublicKey> read_ed25519_public_key(std::string_view pem) {
  const std::size_t begin = pem.find(begin_line);
  if (begin == std::string_view::npos) return fail("no public key");
  const std::size_t body_start = begin + begin_line.size();
  const std::size_t end = pem.find(end_line, body_start);
  if (end == std::string_view::npos) return fail("no public key");
  std::string body;
  for (const char c : pem.substr(body_start, end - body_start)) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
  }
  const auto der = text::decode_base64(body);
  if (!der) return fail("malformed public key");

  std::span<const std::uint8_t> rest(*der);
  const auto info = next_element(rest);
  if (!info || info->tag != 0x30 || !rest.empty()) return fail("malformed public key");
  std::span<const std::uint8_t> fields = info->contents;
  const auto algorithm = next_element(fields);
  const auto key_bits = next_element(fields);
  if (!algorithm || algorithm->tag != 0x30 || !key_bits || key_bits->tag != 0x03 || !fields.empty()) {
    return fail("malformed public key");
  }
  std::span<const std::uint8_t> algorithm_fields = algorithm->contents;
  const auto oid = next_element(algorithm_fields);
  if (!oid || oid->tag != 0x06) return fail("malformed public key");
  // RFC 8410: the parameters are absent for Ed25519.
  if (!std::ranges::equal(oid->contents, ed25519_oid) || !algorithm_fields.empty()) {
    return fail("not an Ed25519 key");
  }
  if (key_bits->contents.size() != 33 || key_bits->contents[0] != 0) return fail("malformed public key");
  Ed25519PublicKey key;
  std::ranges::copy(key_bits->contents.subspan(1), key.bytes.begin());
  return key;
}

std::string ed25519_public_key_pem(const Ed25519PublicKey& key) {
  std::vector<std::uint8_t> der(der_prefix.begin(), der_prefix.end());
  der.insert(der.end(), key.bytes.begin(), key.bytes.end());
  // 44 bytes are 60 base64 characters: one line.
  return std::string(begin_line) + "\n" + text::encode_base64(der) + "\n" + std::string(end_line) + "\n";
}

bool is_canonical_ed25519_signature(std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  const auto s = signature.subspan(32);
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != group_order[i]) return s[i] < group_order[i];
  }
  return false;  // equal to the order
}

}  // namespace tavoro::manifest

// The release key and its signatures: reading an Ed25519 public key from its PEM form (shared)
// and checking a signature with it (the system's crypto library: OpenSSL on Linux, libgcrypt
// on Windows, whose CNG has no Ed25519). Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavoro::manifest {

struct Ed25519PublicKey {
  std::array<std::uint8_t, 32> bytes{};
};

// Reads the "PUBLIC KEY" PEM block (a SubjectPublicKeyInfo in DER) of an Ed25519 key; text
// around the block and CR LF line ends are allowed. Errors: "no public key", "malformed
// public key", "not an Ed25519 key".
Result<Ed25519PublicKey> read_ed25519_public_key(std::string_view pem);

// The key's "PUBLIC KEY" PEM block with LF line ends, as OpenSSL writes it.
std::string ed25519_public_key_pem(const Ed25519PublicKey& key);

// True when the signature (64 bytes: R, then S below the group order) signs the message.
bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

// The same check without the crypto library: the size and the range of S. Used by both backends.
bool is_canonical_ed25519_signature(std::span<const std::uint8_t> signature);

}  // namespace tavoro::manifest

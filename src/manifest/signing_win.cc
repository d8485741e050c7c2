// Windows: Ed25519 key generation and manifest signing on libgcrypt, for the tests of the
// Windows build. The private key's 32 bytes come from the system's generator (so libgcrypt
// never gathers entropy of its own); the PEM blocks are the ones OpenSSL writes.
#include "manifest/signing.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "manifest/ed25519.h"
#include "manifest/gcrypt_setup.h"
#include "manifest/manifest.h"
#include "platform/random.h"

namespace tavoro::manifest {
namespace {

constexpr std::string_view private_begin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view private_end = "-----END PRIVATE KEY-----";

// PKCS#8 (RFC 8410): version 0, the Ed25519 algorithm, and the 32 key bytes as an OCTET
// STRING inside the private-key OCTET STRING.
constexpr std::array<std::uint8_t, 16> pkcs8_prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

using Secret = std::array<std::uint8_t, 32>;

// The 32 bytes of one named value of a signature (libgcrypt keeps R and S as their encodings).
std::optional<std::array<std::uint8_t, 32>> token_bytes(gcry_sexp_t sexp, const char* name) {
  const Sexp token(gcry_sexp_find_token(sexp, name, 0));
  if (!token) return std::nullopt;
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(token.get(), 1, &length);
  if (data == nullptr || length != 32) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(data), length, bytes.begin());
  return bytes;
}

// The public key of a secret, computed by libgcrypt.
Result<Ed25519PublicKey> public_key_of(const Secret& secret) {
  const Sexp key = build_sexp("(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                              static_cast<int>(secret.size()), secret.data());
  if (!key) return fail("the key does not build");
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, key.get(), nullptr) != 0) return fail("the key has no curve");
  gcry_mpi_t point = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  gcry_ctx_release(context);
  if (point == nullptr) return fail("no public key for the secret");
  unsigned int bits = 0;
  const auto* data = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(point, &bits));
  Result<Ed25519PublicKey> result = fail("no public key for the secret");
  if (data != nullptr && bits == 256) {
    Ed25519PublicKey public_key;
    std::copy_n(data, 32, public_key.bytes.begin());
    result = public_key;
  }
  gcry_mpi_release(point);
  return result;
}

std::string private_key_pem(const Secret& secret) {
  std::vector<std::uint8_t> der(pkcs8_prefix.begin(), pkcs8_prefix.end());
  der.insert(der.end(), secret.begin(), secret.end());
  return std::string(private_begin) + "\n" + text::encode_base64(der) + "\n" + std::string(private_end) + "\n";
}

// Reads the PKCS#8 block private_key_pem writes.
Result<Secret> read_private_key(std::string_view pem) {
  const std::size_t begin = pem.find(private_begin);
  const std::size_t end = begin == std::string_view::npos ? begin : pem.find(private_end, begin);
  if (end == std::string_view::npos) return fail("no private key");
  std::string body;
  for (const char c : pem.substr(begin + private_begin.size(), end - begin - private_begin.size())) {
    if (c != '\r' && c != '\n') body += c;
  }
  const auto der = text::decode_base64(body);
  if (!der || der->size() != pkcs8_prefix.size() + 32 ||
      !std::equal(pkcs8_prefix.begin(), pkcs8_prefix.end(), der->begin())) {
    return fail("not an Ed25519 key");
  }
  Secret secret;
  std::copy(der->begin() + pkcs8_prefix.size(), der->end(), secret.begin());
  return secret;
}

}  // namespace

Result<KeyPair> generate_key_pair() {
  if (!gcrypt_ready()) return fail("could not generate a key: libgcrypt is too old");
  auto random = platform::secure_random_bytes(32);
  if (!random) return fail("could not generate a key: " + random.error().text);
  Secret secret;
  std::copy(random->begin(), random->end(), secret.begin());
  auto public_key = public_key_of(secret);
  if (!public_key) return fail("could not generate a key: " + public_key.error().text);
  return KeyPair{private_key_pem(secret), ed25519_public_key_pem(*public_key)};
}

Result<nlohmann::json> sign_manifest(const nlohmann::json& manifest, std::string_view private_pem) {
  if (!manifest.is_object()) return fail("the manifest is not a JSON object");
  if (!gcrypt_ready()) return fail("could not sign: libgcrypt is too old");
  auto secret = read_private_key(private_pem);
  if (!secret) return fail("could not read the private key: " + secret.error().text);
  auto public_key = public_key_of(*secret);
  if (!public_key) return fail("could not read the private key: " + public_key.error().text);
  const Sexp key = build_sexp("(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                              public_key->bytes.data(), 32, secret->data());
  const std::string message = canonical_unsigned_bytes(manifest);
  const Sexp data = build_sexp("(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(message.size()),
                               message.data());
  gcry_sexp_t signature_value = nullptr;
  if (!key || !data || gcry_pk_sign(&signature_value, data.get(), key.get()) != 0) return fail("could not sign");
  const Sexp owned(signature_value);
  const auto r = token_bytes(owned.get(), "r");
  const auto s = token_bytes(owned.get(), "s");
  if (!r || !s) return fail("could not sign: no signature");
  std::vector<std::uint8_t> signature(r->begin(), r->end());
  signature.insert(signature.end(), s->begin(), s->end());
  nlohmann::json signed_manifest = manifest;
  signed_manifest["signature"] = text::encode_base64(signature);
  return signed_manifest;
}

}  // namespace tavoro::manifest

// Linux: Ed25519 signature checks on OpenSSL 3.
#include "manifest/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace tavoro::manifest {

// The size and S range check runs before OpenSSL is called, so both backends refuse the same
// non-canonical signatures.
bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  if (!is_canonical_ed25519_signature(signature)) return false;
  // The unique_ptr deleters free the key and the context on every path, and a null result from
  // either creation call makes the check false.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 is one-shot in OpenSSL 3: no digest is named and the whole message goes to
  // EVP_DigestVerify in one call.
  const bool valid = pkey && context &&
                     EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                     EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Failed calls leave entries on this thread's OpenSSL error queue; clearing it keeps them from
  // appearing in later OpenSSL calls.
  ERR_clear_error();
  return valid;
}

}  // namespace tavoro::manifest

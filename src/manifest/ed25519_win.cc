// Windows: Ed25519 signature checks on libgcrypt (linked as its DLL). Checking needs no
// random numbers, so libgcrypt never gathers entropy here.
#include "manifest/ed25519.h"

#include "manifest/gcrypt_setup.h"

namespace tavoro::manifest {

bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  if (!is_canonical_ed25519_signature(signature) || !gcrypt_ready()) return false;
  const Sexp public_key = build_sexp("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                     static_cast<int>(key.bytes.size()), key.bytes.data());
  const Sexp data = build_sexp("(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(message.size()),
                               message.data());
  const Sexp signature_value =
      build_sexp("(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32, signature.data() + 32);
  if (!public_key || !data || !signature_value) return false;
  return gcry_pk_verify(signature_value.get(), data.get(), public_key.get()) == 0;
}

}  // namespace tavoro::manifest

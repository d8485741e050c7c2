// Signing release manifests: Ed25519 key pairs in PEM form and the signature over a
// manifest's canonical bytes. Used by the release tool and by tests. Any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tavoro::manifest {

struct KeyPair {
  std::string private_pem;  // PKCS#8 "PRIVATE KEY" block
  std::string public_pem;   // SubjectPublicKeyInfo "PUBLIC KEY" block, LF line ends
};

Result<KeyPair> generate_key_pair();

// Returns the manifest object with "signature" set to the base64 Ed25519 signature over the
// canonical bytes of the object without its top-level "signature".
Result<nlohmann::json> sign_manifest(const nlohmann::json& manifest, std::string_view private_pem);

}  // namespace tavoro::manifest

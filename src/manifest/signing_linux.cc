// Linux: Ed25519 key generation and manifest signing through OpenSSL 3.
#include "manifest/signing.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "common/base64.h"
#include "manifest/manifest.h"

namespace tavoro::manifest {
namespace {

// The text of OpenSSL's oldest queued error (`fallback` when there is none); empties the queue.
std::string openssl_message(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string bio_text(BIO* bio) {
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  return memory == nullptr ? std::string() : std::string(memory->data, memory->length);
}

}  // namespace

Result<KeyPair> generate_key_pair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return fail("could not generate a key: " + openssl_message("unknown error"));
  Bio private_bio(BIO_new(BIO_s_mem()), &BIO_free);
  Bio public_bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!private_bio || !public_bio ||
      PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1) {
    return fail("could not write the key: " + openssl_message("unknown error"));
  }
  return KeyPair{bio_text(private_bio.get()), bio_text(public_bio.get())};
}

Result<nlohmann::json> sign_manifest(const nlohmann::json& manifest, std::string_view private_pem) {
  if (!manifest.is_object()) return fail("the manifest is not a JSON object");
  ERR_clear_error();
  Bio bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), &BIO_free);
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) return fail("could not read the private key: " + openssl_message("no private key"));
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return fail("could not read the private key: not an Ed25519 key");
  const std::string message = manifest::canonical_unsigned_bytes(manifest);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<unsigned char> signature(64);
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return fail("could not sign: " + openssl_message("unknown error"));
  }
  nlohmann::json signed_manifest = manifest;
  signed_manifest["signature"] = text::encode_base64(std::span<const std::uint8_t>(signature.data(), length));
  return signed_manifest;
}

}  // namespace tavoro::manifest

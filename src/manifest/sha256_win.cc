// Windows: SHA-256 on BCrypt (CNG). One algorithm provider is opened for the process and
// kept; each Sha256 holds a hash object of its own.
#include "manifest/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>

#include "common/text.h"

namespace tavoro::manifest {
namespace {

BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = []() -> BCRYPT_ALG_HANDLE {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return nullptr;
    return handle;
  }();
  return provider;
}

}  // namespace

struct Sha256::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Context() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

// A provider or hash object that cannot be made leaves the context empty; hex() then gives
// an empty text, which never matches a published digest.
Sha256::Sha256() : m_context(std::make_unique<Context>()) {
  if (BCRYPT_ALG_HANDLE provider = sha256_provider(); provider != nullptr) {
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &m_context->hash, nullptr, 0, nullptr, 0, 0))) {
      m_context->hash = nullptr;
    }
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (m_context->hash == nullptr) return;
  // BCryptHashData takes at most a ULONG at a time.
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    if (!BCRYPT_SUCCESS(::BCryptHashData(m_context->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                         static_cast<ULONG>(piece), 0))) {
      ::BCryptDestroyHash(m_context->hash);
      m_context->hash = nullptr;
      return;
    }
    bytes.remove_prefix(piece);
  }
}

std::string Sha256::hex() {
  if (m_context->hash == nullptr) return {};
  std::array<std::uint8_t, 32> digest{};
  const bool finished = BCRYPT_SUCCESS(::BCryptFinishHash(m_context->hash, digest.data(), digest.size(), 0));
  ::BCryptDestroyHash(m_context->hash);
  m_context->hash = nullptr;
  return finished ? text::to_lower_hex(digest) : std::string();
}

}  // namespace tavoro::manifest

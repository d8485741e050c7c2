// SHA-256 on OpenSSL's EVP interface.
#include "manifest/sha256.h"

#include <openssl/evp.h>

#include <vector>

#include "common/text.h"
#include "platform/file.h"

namespace tavoro::manifest {

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> evp{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
  if (m_context->evp) EVP_DigestInit_ex(m_context->evp.get(), EVP_sha256(), nullptr);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(m_context->evp.get(), bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(m_context->evp.get(), digest, &length);
  return text::to_lower_hex({digest, length});
}

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  const auto failure = [&](const Error& error) { return fail("cannot read " + path.string() + ": " + error.text); };
  // A link is followed: the file named may well be one.
  auto file = platform::ReadableFile::open(path, platform::FinalLink::follow);
  if (!file) return failure(file.error());
  Sha256 sha256;
  FileDigest digest;
  std::vector<char> buffer(65536);
  while (true) {
    auto got = file->read(buffer);
    if (!got) return failure(got.error());
    if (*got == 0) break;
    digest.size += *got;
    sha256.update(std::string_view(buffer.data(), *got));
  }
  digest.sha256 = sha256.hex();
  return digest;
}

}  // namespace tavoro::manifest

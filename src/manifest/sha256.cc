// Digests of whole files, read through the platform's reader; the same on every system.
#include "manifest/sha256.h"

#include <vector>

#include "platform/file.h"

namespace tavoro::manifest {

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  const auto failure = [&](const Error& error) { return fail("cannot read " + path.string() + ": " + error.text); };
  // A link is followed: the file named may well be one.
  auto file = platform::ReadableFile::for_path(path, platform::FinalLink::follow);
  if (!file) return failure(file.error());
  Sha256 sha256;
  FileDigest digest;
  std::vector<char> buffer(65536);
  while (true) {
    auto got = file->read_some(buffer);
    if (!got) return failure(got.error());
    if (*got == 0) break;
    digest.size += *got;
    sha256.update(std::string_view(buffer.data(), *got));
  }
  digest.sha256 = sha256.hex();
  return digest;
}

}  // namespace tavoro::manifest

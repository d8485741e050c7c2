// SHA-256 as the manifest states it: lower-case hexadecimal, computed piece by piece while a
// download arrives or over a whole file read through the platform's reader. Any thread; one
// Sha256 object belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavoro::manifest {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits. Once.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> m_context;
};

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// The size and SHA-256 of a whole regular file, streamed. Error: "cannot read {path}: {message}".
Result<FileDigest> digest_file(const std::filesystem::path& path);

}  // namespace tavoro::manifest

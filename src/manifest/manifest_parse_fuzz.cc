// Fuzzes the manifest reader with arbitrary text: it must never crash, and whatever it
// accepts must carry a valid signature of the test key over its canonical bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/manifest.h"
#include "manifest/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavoro::manifest::KeyPair keys = tavoro::manifest::generate_key_pair().value();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = tavoro::manifest::parse_manifest(text, keys.public_pem);
  // A fresh key signed nothing the fuzzer can know: acceptance would be a forgery.
  if (manifest) __builtin_trap();
  (void)manifest.error().log_form();
  return 0;
}

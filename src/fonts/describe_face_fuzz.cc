// Fuzz target: describing arbitrary bytes as a font never reads outside them or crashes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fonts/face.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto info = tavoro::fonts::describe_face(std::span<const std::uint8_t>(data, size));
  if (info && info->family.empty()) __builtin_trap();  // a described face always has a family
  return 0;
}

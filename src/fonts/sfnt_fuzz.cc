// Fuzz target: our character-map reading never reads outside the bytes or crashes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fonts/sfnt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto font = tavoro::fonts::SfntFont::parse(std::span<const std::uint8_t>(data, size));
  if (!font) return 0;
  for (const char32_t code_point : {0x20u, 0x41u, 0x0660u, 0x066Cu, 0x06D5u, 0xFFFFu, 0x1F600u, 0x10FFFFu}) {
    if (font->glyph(code_point) > 0xFFFF) __builtin_trap();  // a glyph is one of the font's at most 65535
  }
  return 0;
}

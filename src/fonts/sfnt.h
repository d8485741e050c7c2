// Our own reading of a TrueType/OpenType file's frame and character map: whether the bytes
// are a single font (a TrueType or OpenType version tag, a table directory inside the file,
// a head and a maxp table) and which glyph the Unicode character map gives a code point.
// The subtable is chosen as FreeType chooses it, and the formats are those fonts use for
// Unicode (0, 4, 6, 12, 13). Windows describes faces with it (face_parser_win.cc). Every
// read is checked against the end of its table. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavoro::fonts {

class SfntFont {
 public:
  using Bytes = std::span<const std::uint8_t>;

  // Nothing when the bytes are not a single TrueType/OpenType font (collections included).
  // The bytes must outlive the SfntFont.
  static std::optional<SfntFont> parse(Bytes bytes);

  // The glyph the Unicode character map gives a code point; 0 when it gives none, when the
  // font has no usable Unicode character map, or when the glyph is not among the font's glyphs.
  std::uint32_t glyph(char32_t code_point) const;

 private:
  Bytes m_subtable;            // from the chosen subtable's start to the end of the cmap table
  std::uint16_t m_format = 0;  // of the chosen subtable
  std::uint32_t m_glyph_count = 0;
};

}  // namespace tavoro::fonts

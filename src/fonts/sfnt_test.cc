// Our own reading of the font frame and the character map, on fontTools fonts and on
// character maps built byte by byte. Where the system's font parser is another one (FreeType
// on Linux), every well-formed case is also checked against it.
#include "fonts/sfnt.h"

#include <gtest/gtest.h>

#include "fonts/face_parser.h"
#include "tests/support/test_fonts.h"

namespace tavoro::fonts {
namespace {

using namespace test;

// Writes only the low 16 bits, big-endian; append32 is two of these calls.
void append16(Bytes& b, std::uint32_t value) {
  b.push_back(static_cast<std::uint8_t>(value >> 8));
  b.push_back(static_cast<std::uint8_t>(value));
}
void append32(Bytes& b, std::uint32_t value) {
  append16(b, value >> 16);
  append16(b, value & 0xFFFF);
}

struct Subtable {
  std::uint16_t platform, encoding;
  Bytes bytes;
};

// A cmap table with the subtables in the given order.
Bytes cmap_of(const std::vector<Subtable>& subtables) {
  // Version 0, the count, then one 8-byte record per subtable; the first subtable starts right
  // after the records at 4 + 8n and each later one after the previous one's bytes, so with two
  // subtables the first lies at 20.
  Bytes table;
  append16(table, 0);
  append16(table, static_cast<std::uint32_t>(subtables.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(4 + 8 * subtables.size());
  for (const auto& subtable : subtables) {
    append16(table, subtable.platform);
    append16(table, subtable.encoding);
    append32(table, offset);
    offset += static_cast<std::uint32_t>(subtable.bytes.size());
  }
  for (const auto& subtable : subtables) table.insert(table.end(), subtable.bytes.begin(), subtable.bytes.end());
  return table;
}

Bytes format0(std::uint8_t code, std::uint8_t glyph) {
  Bytes b;
  append16(b, 0);
  // 262 = 6 header bytes + 256 one-byte glyphs; every code except one maps to 0.
  append16(b, 262);
  append16(b, 0);
  b.resize(262, 0);
  b[6 + code] = glyph;
  return b;
}

struct Segment {
  std::uint16_t start, end, delta;
  std::vector<std::uint16_t> glyphs;  // empty: the glyph is the code point plus delta
};

Bytes format4(std::vector<Segment> segments) {
  // The required closing segment 0xFFFF..0xFFFF with delta 1 maps 0xFFFF to 0.
  segments.push_back({0xFFFF, 0xFFFF, 1, {}});
  const std::size_t count = segments.size();
  std::size_t glyph_words = 0;
  for (const auto& s : segments) glyph_words += s.glyphs.size();
  Bytes b;
  append16(b, 4);
  // 16 covers the seven header words and the pad, 8 per segment the four arrays, plus 2 bytes per
  // glyph-array word.
  append16(b, static_cast<std::uint32_t>(16 + 8 * count + 2 * glyph_words));
  append16(b, 0);
  append16(b, static_cast<std::uint32_t>(2 * count));
  // The search fields are left 0; SfntFont reads only segCountX2.
  append16(b, 0);
  append16(b, 0);
  append16(b, 0);
  for (const auto& s : segments) append16(b, s.end);
  // The reserved pad between the end codes and the start codes.
  append16(b, 0);
  for (const auto& s : segments) append16(b, s.start);
  for (const auto& s : segments) append16(b, s.delta);
  // The glyph arrays follow the range offsets, in segment order.
  std::size_t array_word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (segments[i].glyphs.empty()) {
      append16(b, 0);
    } else {
      // Bytes from this entry: (count - i) words to pass the rest of the range array plus earlier
      // segments' glyph words; for the test map with count 3, segment 1 gets 2 * (3 - 1 + 0) = 4.
      append16(b, static_cast<std::uint32_t>(2 * (count - i + array_word)));
      array_word += segments[i].glyphs.size();
    }
  }
  for (const auto& s : segments) {
    for (const auto glyph : s.glyphs) append16(b, glyph);
  }
  return b;
}

Bytes format6(std::uint16_t first, std::vector<std::uint16_t> glyphs) {
  Bytes b;
  append16(b, 6);
  append16(b, static_cast<std::uint32_t>(10 + 2 * glyphs.size()));
  append16(b, 0);
  append16(b, first);
  // First code point, entry count, then one u16 glyph per entry.
  append16(b, static_cast<std::uint32_t>(glyphs.size()));
  for (const auto glyph : glyphs) append16(b, glyph);
  return b;
}

struct Group {
  std::uint32_t start, end, glyph;
};

Bytes format12(std::uint16_t format, const std::vector<Group>& groups) {
  Bytes b;
  append16(b, format);
  append16(b, 0);
  // Format, reserved, 32-bit length and language, then the group count: a 16-byte header, followed
  // by 12 bytes per group; format 13 uses the same layout.
  append32(b, static_cast<std::uint32_t>(16 + 12 * groups.size()));
  append32(b, 0);
  append32(b, static_cast<std::uint32_t>(groups.size()));
  for (const auto& g : groups) {
    append32(b, g.start);
    append32(b, g.end);
    append32(b, g.glyph);
  }
  return b;
}

Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// plain.ttf (four glyphs) with this character map instead of its own, whose record is renamed:
// FreeType reads the first of two records with one tag, we the later.
Bytes plain_with_cmap(const Bytes& cmap) {
  Bytes plain = test_font("plain.ttf");
  // Renaming the fourth byte of plain's own cmap tag hides it from both readers, so each sees only
  // the added map.
  plain[record_of(plain, "cmap") + 3] = 'X';
  return with_extra_table(plain, "cmap", cmap);
}

TEST(SfntFont, finds_glyphs_in_every_unicode_format_and_chooses_the_subtable_as_freetype_does) {
  // 1 - 0x41 wraps to 0xFFC0 in u16, so A..C map to 1..3.
  const Bytes four = format4({{0x41, 0x43, static_cast<std::uint16_t>(1 - 0x41), {}},  // A..C -> 1..3
                              {0x0660, 0x0662, 0, {3, 0, 2}}});                        // through the glyph array
  struct Case {
    const char* what;
    std::vector<Subtable> subtables;
    char32_t code_point;
    std::uint32_t glyph;
    bool well_formed = true;
  };
  const Case cases[] = {
      {"format 0", {{3, 1, format0(0x41, 3)}}, 0x41, 3},
      {"format 0, beyond its 256 codes", {{3, 1, format0(0x41, 3)}}, 0x141, 0},
      {"format 4, delta", {{3, 1, four}}, 0x42, 2},
      {"format 4, glyph array", {{3, 1, four}}, 0x0660, 3},
      {"format 4, glyph array entry 0", {{3, 1, four}}, 0x0661, 0},
      {"format 4, glyph array last", {{3, 1, four}}, 0x0662, 2},
      {"format 4, between segments", {{3, 1, four}}, 0x50, 0},
      {"format 4, beyond the BMP", {{3, 1, four}}, 0x10041, 0},
      {"format 6", {{3, 1, format6(0x0660, {1, 2, 3})}}, 0x0662, 3},
      {"format 6, after its entries", {{3, 1, format6(0x0660, {1, 2, 3})}}, 0x0663, 0},
      {"format 12", {{3, 10, format12(12, {{0x0660, 0x066C, 1}})}}, 0x0661, 2},
      {"format 12, outside the BMP", {{3, 10, format12(12, {{0x1F600, 0x1F601, 2}})}}, 0x1F601, 3},
      {"format 13, one glyph for the group", {{3, 10, format12(13, {{0x0660, 0x066C, 3}})}}, 0x066B, 3},
      {"glyph beyond the font's glyph count", {{3, 1, format6(0x41, {4})}}, 0x41, 0},
      {"Unicode platform", {{0, 3, format6(0x41, {2})}}, 0x41, 2},
      {"Macintosh Roman is no Unicode map", {{1, 0, format0(0x41, 3)}}, 0x41, 0},
      {"the last Unicode subtable wins", {{3, 1, format6(0x41, {1})}, {0, 3, format6(0x41, {2})}}, 0x41, 2},
      {"a full-repertoire subtable wins over a later BMP one",
       {{3, 10, format12(12, {{0x41, 0x41, 3}})}, {3, 1, format6(0x41, {1})}},
       0x41,
       3},
      {"an unknown format is passed over",
       {{3, 1, format6(0x41, {1})}, {3, 10, format12(8, {{0x41, 0x41, 3}})}},
       0x41,
       1},
      {"format 4 cut inside its arrays", {{3, 1, truncated(four, 20)}}, 0x0660, 0, false},
      {"format 4 cut inside its glyph array", {{3, 1, truncated(four, four.size() - 3)}}, 0x0662, 0, false},
      {"format 6 cut inside its entries", {{3, 1, truncated(format6(0x41, {1, 2, 3}), 13)}}, 0x43, 0, false},
      {"format 12 with more groups than bytes",
       {{3, 10, truncated(format12(12, {{0x41, 0x41, 1}, {0x42, 0x42, 2}}), 30)}},
       0x42,
       0,
       false},
      {"format 0 shorter than its array", {{3, 1, truncated(format0(0x41, 3), 100)}}, 0x41, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes font = plain_with_cmap(cmap_of(c.subtables));
    const auto sfnt = SfntFont::parse(font);
    ASSERT_TRUE(sfnt);
    EXPECT_EQ(sfnt->glyph(c.code_point), c.glyph);
    // Only well-formed maps go to the system's parser, which may answer anything on a cut table.
    if (c.well_formed) {
      const char32_t code_point[] = {c.code_point};
      EXPECT_EQ(ParsedFace(font).covers(code_point), c.glyph != 0) << "the system's font parser disagrees";
    }
  }
}

TEST(SfntFont, reads_the_character_maps_of_fonttools_fonts) {
  const auto plain = test_font("plain.ttf");
  const auto arabic = test_font("arabic_full.ttf");
  const auto no_cmap = test_font("no_cmap.ttf");
  ASSERT_TRUE(SfntFont::parse(plain));
  // plain.ttf maps space to glyph 1 and digit zero to glyph 2, and nothing for 'A' or Arabic.
  EXPECT_EQ(SfntFont::parse(plain)->glyph(U' '), 1u);
  EXPECT_EQ(SfntFont::parse(plain)->glyph(U'0'), 2u);
  EXPECT_EQ(SfntFont::parse(plain)->glyph(U'A'), 0u);
  EXPECT_EQ(SfntFont::parse(plain)->glyph(0x0660), 0u);
  ASSERT_TRUE(SfntFont::parse(arabic));
  for (const char32_t c : {0x0660, 0x066C, 0x0695, 0x06D5})
    EXPECT_NE(SfntFont::parse(arabic)->glyph(c), 0u) << std::uint32_t{c};
  ASSERT_TRUE(SfntFont::parse(no_cmap));
  EXPECT_EQ(SfntFont::parse(no_cmap)->glyph(U' '), 0u);
}

TEST(SfntFont, opens_only_single_fonts_with_a_whole_directory_head_and_maxp) {
  const Bytes plain = test_font("plain.ttf");
  const auto edit = [&](auto change) {
    Bytes copy = plain;
    change(copy);
    return copy;
  };
  const std::size_t head = record_of(plain, "head");
  const std::size_t maxp = record_of(plain, "maxp");
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the header", Bytes(plain.begin(), plain.begin() + 11)},
      {"not a font", Bytes(200, 0x41)},
      {"a collection", test_font("collection.ttc")},
      {"huge table count", edit([](Bytes& b) { put_u16(b, 4, 0xFFFF); })},
      {"table past the end", edit([&](Bytes& b) { put_u32(b, head + 8, static_cast<std::uint32_t>(b.size())); })},
      {"offset wraps", edit([&](Bytes& b) { put_u32(b, head + 8, 0xFFFFFFFFu); })},
      {"no head", edit([&](Bytes& b) { b[head] = 'x'; })},
      {"head without its magic number", edit([&](Bytes& b) { put_u32(b, table_of(b, "head") + 12, 0); })},
      {"short head", edit([&](Bytes& b) { put_u32(b, head + 12, 53); })},
      {"no maxp", edit([&](Bytes& b) { b[maxp] = 'x'; })},
      {"short maxp", edit([&](Bytes& b) { put_u32(b, maxp + 12, 5); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(SfntFont::parse(c.bytes));
  }
  Bytes otto = plain;
  // The "OTTO" version is accepted alongside TrueType 1.0 with the tables unchanged.
  put_u32(otto, 0, 0x4F54544Fu);  // "OTTO"
  EXPECT_TRUE(SfntFont::parse(otto));
}

}  // namespace
}  // namespace tavoro::fonts

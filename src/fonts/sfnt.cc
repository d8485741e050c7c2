// The sfnt frame and the cmap subtables.
#include "fonts/sfnt.h"

#include <array>

namespace tavoro::fonts {
namespace {

using Bytes = SfntFont::Bytes;

// Compares size against size() - at only after at <= size(), so at + size is never formed: at
// 0xFFFFFFFF on a 100-byte span fails the first test instead of wrapping.
bool fits(Bytes bytes, std::size_t at, std::size_t size) { return at <= bytes.size() && size <= bytes.size() - at; }

// No bounds check: every caller first proves the bytes lie inside with fits.
std::uint16_t u16(Bytes bytes, std::size_t at) { return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]); }

std::uint32_t u32(Bytes bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

// Packs four characters big-endian, so tag("head") equals the u32 read from a directory record and
// can serve as a case label.
constexpr std::uint32_t tag(const char (&text)[5]) {
  return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
         (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

struct Tables {
  std::optional<Bytes> head, maxp, cmap;
};

// The tables this reading needs; nothing when a directory record or its table lies outside
// the file. A later record of a tag replaces an earlier one, as in face.cc.
std::optional<Tables> read_directory(Bytes file) {
  // The 12-byte header holds the version at 0 and the table count at 4.
  if (!fits(file, 0, 12)) return std::nullopt;
  const std::uint32_t version = u32(file, 0);
  // Only the TrueType 1.0 value, "OTTO" and "true" pass; a collection header is rejected here.
  if (version != 0x00010000 && version != tag("OTTO") && version != tag("true")) return std::nullopt;
  const std::size_t count = u16(file, 4);
  Tables tables;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t record = 12 + 16 * i;
    // A count larger than the file holds rejects the font rather than being clamped, so a count of
    // 0xFFFF in a small file fails.
    if (!fits(file, record, 16)) return std::nullopt;
    const std::uint32_t offset = u32(file, record + 8);
    const std::uint32_t length = u32(file, record + 12);
    // Every record, not only the three kept, must lie inside the file.
    if (!fits(file, offset, length)) return std::nullopt;
    const Bytes table = file.subspan(offset, length);
    // Assigning per tag means a later record with the same tag replaces the earlier one.
    switch (u32(file, record)) {
      case tag("head"):
        tables.head = table;
        break;
      case tag("maxp"):
        tables.maxp = table;
        break;
      case tag("cmap"):
        tables.cmap = table;
        break;
      default:
        break;
    }
  }
  return tables;
}

constexpr std::uint16_t platform_unicode = 0;
constexpr std::uint16_t platform_windows = 3;

bool is_unicode(std::uint16_t platform, std::uint16_t encoding) {
  if (platform == platform_unicode) return encoding != 5;  // 5: variation sequences, no glyphs
  return platform == platform_windows && (encoding == 1 || encoding == 10);
}

bool is_full_repertoire(std::uint16_t platform, std::uint16_t encoding) {
  return (platform == platform_windows && encoding == 10) || (platform == platform_unicode && encoding == 4);
}

// The fixed part of each format is inside the table; the variable parts are checked on use.
bool header_fits(Bytes subtable, std::uint16_t format) {
  switch (format) {
    case 0:
      // 6 header bytes plus a 256-byte glyph array, so a format 0 lookup at 6 + code, with code
      // below 256, always lies inside.
      return fits(subtable, 0, 6 + 256);
    case 4:
      return fits(subtable, 0, 14);
    case 6:
      return fits(subtable, 0, 10);
    case 12:
    case 13:
      return fits(subtable, 0, 16);
    default:
      return false;
  }
}

std::uint32_t format4_glyph(Bytes s, char32_t c) {
  if (c > 0xFFFF) return 0;
  // segCountX2 at offset 6 halves to n segments; ends start at 14, starts at 16 + 2n after the
  // 2-byte pad, then deltas and range offsets; with n = 3 they begin at 14, 22, 28 and 34.
  const std::size_t segments = u16(s, 6) / 2;
  const std::size_t ends = 14, starts = 16 + 2 * segments, deltas = starts + 2 * segments,
                    ranges = deltas + 2 * segments;
  for (std::size_t i = 0; i < segments; ++i) {
    // Checking range entry i also covers entry i of ends, starts and deltas, which all lie before
    // it.
    if (!fits(s, ranges + 2 * i, 2)) return 0;
    if (u16(s, ends + 2 * i) < c) continue;
    const std::uint16_t start = u16(s, starts + 2 * i);
    // The first segment ending at or after c decides: if it starts after c, c falls between
    // segments.
    if (c < start) return 0;
    const std::uint16_t delta = u16(s, deltas + 2 * i);
    const std::uint16_t range = u16(s, ranges + 2 * i);
    // Arithmetic is modulo 65536: a delta of 1 - 0x41 is stored as 0xFFC0, and 'B' gives (0x42 +
    // 0xFFC0) & 0xFFFF = 2.
    if (range == 0) return (c + delta) & 0xFFFF;
    // A range offset counts bytes from its own entry, so the glyph for c lies range bytes past
    // entry i plus 2 * (c - start).
    const std::size_t at = ranges + 2 * i + range + 2 * (c - start);
    if (!fits(s, at, 2)) return 0;
    const std::uint16_t glyph = u16(s, at);
    // An array entry of 0 stays 0; delta is added only to found glyphs.
    return glyph == 0 ? 0 : (glyph + delta) & 0xFFFF;
  }
  return 0;
}

std::uint32_t format12_glyph(Bytes s, char32_t c, bool constant) {
  const std::uint32_t groups = u32(s, 12);
  // The group count comes from the file unchecked; each group is bounds-checked before use, so a
  // count larger than the bytes ends the search with 0.
  for (std::size_t i = 0; i < groups; ++i) {
    const std::size_t group = 16 + 12 * i;
    if (!fits(s, group, 12)) return 0;
    const std::uint32_t start = u32(s, group), end = u32(s, group + 4);
    if (c < start || c > end) continue;
    const std::uint32_t first = u32(s, group + 8);
    // Format 13 gives one glyph to the whole group, format 12 one per code point; the sum may pass
    // 16 bits, which glyph() then filters by glyph count.
    return constant ? first : first + (c - start);
  }
  return 0;
}

}  // namespace

std::optional<SfntFont> SfntFont::parse(Bytes bytes) {
  const auto tables = read_directory(bytes);
  if (!tables || !tables->head || !tables->maxp) return std::nullopt;
  // A head shorter than 54 bytes, or without the magic number, rejects the font.
  if (tables->head->size() < 54 || u32(*tables->head, 12) != 0x5F0F3CF5) return std::nullopt;  // magic number
  if (tables->maxp->size() < 6) return std::nullopt;

  SfntFont font;
  // numGlyphs is the u16 at offset 4 of maxp, hence the 6-byte minimum above.
  font.m_glyph_count = u16(*tables->maxp, 4);
  // Without a usable cmap the font is still accepted, with an empty subtable, so glyph() returns 0
  // for every code point.
  if (!tables->cmap || tables->cmap->size() < 4) return font;
  const Bytes cmap = *tables->cmap;

  // As FreeType: the last full-repertoire Unicode subtable, else the last Unicode one; only
  // subtables of a known format whose header lies inside the table count.
  std::optional<std::size_t> chosen, chosen_full;
  const std::size_t count = u16(cmap, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t record = 4 + 8 * i;
    // A record outside the table ends the scan, because all later records would lie further out.
    if (!fits(cmap, record, 8)) break;
    const std::uint16_t platform = u16(cmap, record), encoding = u16(cmap, record + 2);
    const std::uint32_t offset = u32(cmap, record + 4);
    if (!is_unicode(platform, encoding) || !fits(cmap, offset, 2)) continue;
    // subspan(offset) runs to the end of cmap, so the header check measures the rest of the table,
    // and fits above has ensured the format word itself is readable.
    if (!header_fits(cmap.subspan(offset), u16(cmap, offset))) continue;
    chosen = offset;
    if (is_full_repertoire(platform, encoding)) chosen_full = offset;
  }
  // A full-repertoire subtable, Windows encoding 10 or Unicode encoding 4, beats any later
  // BMP-only one.
  if (chosen_full) chosen = chosen_full;
  if (!chosen) return font;
  font.m_subtable = cmap.subspan(*chosen);
  font.m_format = u16(font.m_subtable, 0);
  return font;
}

std::uint32_t SfntFont::glyph(char32_t code_point) const {
  if (m_subtable.empty()) return 0;
  const Bytes s = m_subtable;
  std::uint32_t glyph = 0;
  switch (m_format) {
    case 0:
      // Index 6 + code_point lies inside because header_fits required 262 bytes for format 0.
      glyph = code_point < 256 ? s[6 + code_point] : 0;
      break;
    case 4:
      glyph = format4_glyph(s, code_point);
      break;
    case 6: {
      const std::uint16_t first = u16(s, 6), entries = u16(s, 8);
      // code_point - first < entries is tested before the offset is built, and fits then guards an
      // entry array cut short by the table's end.
      if (code_point >= first && code_point - first < entries && fits(s, 10 + 2 * (code_point - first), 2)) {
        glyph = u16(s, 10 + 2 * (code_point - first));
      }
      break;
    }
    case 12:
    case 13:
      glyph = format12_glyph(s, code_point, m_format == 13);
      break;
    default:
      break;
  }
  // A glyph at or above numGlyphs becomes 0, so the result is never more than 65534 even from a
  // corrupt map.
  return glyph < m_glyph_count ? glyph : 0;
}

}  // namespace tavoro::fonts

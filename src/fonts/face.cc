// Reading the table directory, OS/2, head, name, fvar and GSUB of a font file. Every read is
// checked against the end of the file or of its table: font files come from anywhere.
#include "fonts/face.h"

#include <array>
#include <map>
#include <string_view>

#include "common/text.h"
#include "fonts/face_parser.h"

namespace tavoro::fonts {
namespace {

using Bytes = std::span<const std::uint8_t>;

// ParsedFace::covers is given this list, and a face counts only if every code point in it has a
// glyph.
constexpr std::array<char32_t, 12> eastern_arabic_digits = {0x0660, 0x0661, 0x0662, 0x0663, 0x0664, 0x0665,
                                                            0x0666, 0x0667, 0x0668, 0x0669, 0x066B, 0x066C};
constexpr std::array<char32_t, 5> kurdish_letters = {0x0695, 0x06B5, 0x06C6, 0x06CE, 0x06D5};

// Reads are big-endian and unchecked: callers must make sure that at + 2 (or at + 4 for u32) does
// not exceed the size.
std::uint16_t u16(Bytes bytes, std::size_t at) { return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]); }

std::uint32_t u32(Bytes bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

using Tag = std::array<char, 4>;

constexpr Tag tag(const char (&text)[5]) { return {text[0], text[1], text[2], text[3]}; }

Tag tag_at(Bytes bytes, std::size_t at) {
  return {static_cast<char>(bytes[at]), static_cast<char>(bytes[at + 1]), static_cast<char>(bytes[at + 2]),
          static_cast<char>(bytes[at + 3])};
}

// The tables of the file by tag; a later record of the same tag replaces an earlier one.
// Nothing when a record or its table does not lie inside the file.
std::optional<std::map<Tag, Bytes>> read_table_directory(Bytes file) {
  // describe_face has already checked that the file holds at least 6 bytes before this count is
  // read.
  const std::size_t count = u16(file, 4);
  std::map<Tag, Bytes> tables;
  for (std::size_t i = 0; i < count; ++i) {
    // The header is 12 bytes, and each record takes 16 bytes (tag, checksum, offset, length); with
    // a count of 2, the records sit at 12 and 28 and need at least 44 bytes.
    const std::size_t record = 12 + 16 * i;
    if (record + 16 > file.size()) return std::nullopt;
    // The offset and length are widened to 64 bits so their sum cannot wrap: 0xFFFFFFF0 + 0x20
    // stays larger than any file instead of becoming 0x10.
    const std::uint64_t offset = u32(file, record + 8);
    const std::uint64_t length = u32(file, record + 12);
    if (offset + length > file.size()) return std::nullopt;
    tables[tag_at(file, record)] = file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  return tables;
}

std::optional<Bytes> find_table(const std::map<Tag, Bytes>& tables, const Tag& wanted) {
  const auto found = tables.find(wanted);
  if (found == tables.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> decode_utf16be(Bytes string) {
  // An odd length cannot hold whole 16-bit units, so the string is refused.
  if (string.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(string.size() / 2);
  for (std::size_t i = 0; i < string.size(); i += 2) {
    const char32_t unit = u16(string, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs four bytes in all; D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      if (i + 4 > string.size()) return std::nullopt;
      const char32_t low = u16(string, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      // This skips the low unit, and the loop's own step of 2 moves past the pair.
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate with no high surrogate before it makes the whole string undecodable.
      return std::nullopt;
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

// Mac Roman is taken only where it agrees with ASCII.
std::optional<std::string> decode_mac_roman_ascii(Bytes string) {
  std::string out;
  out.reserve(string.size());
  for (const std::uint8_t byte : string) {
    // A single byte of 0x80 or more refuses the whole string; no part of it is kept.
    if (byte >= 0x80) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

constexpr std::uint16_t platform_unicode = 0;
constexpr std::uint16_t platform_macintosh = 1;
constexpr std::uint16_t platform_windows = 3;

std::optional<std::string> decode_name(std::uint16_t platform, std::uint16_t encoding, Bytes string) {
  // These records decode as UTF-16BE; any other platform or encoding gives nothing, and
  // look_up_name then passes over the record.
  if (platform == platform_unicode ||
      (platform == platform_windows && (encoding == 0 || encoding == 1 || encoding == 10))) {
    return decode_utf16be(string);
  }
  if (platform == platform_macintosh && encoding == 0) return decode_mac_roman_ascii(string);
  return std::nullopt;
}

// The name for the first ID of the list that has one: the Windows US-English record, else the
// first Macintosh English one, else the last decodable one; trimmed of white space.
std::optional<std::string> look_up_name(std::optional<Bytes> table, std::initializer_list<std::uint16_t> ids) {
  // The name table starts with three 16-bit fields: format, record count and the offset of the
  // string storage.
  if (!table || table->size() < 6) return std::nullopt;
  const Bytes name = *table;
  const std::size_t count = u16(name, 2);
  const std::size_t storage = u16(name, 4);

  // IDs are tried in order: for {16, 1}, ID 1 is used only when ID 16 gives no non-empty
  // candidate.
  for (const std::uint16_t id : ids) {
    std::optional<std::string> windows_english;
    std::optional<std::string> mac_english;
    std::optional<std::string> last;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t record = 6 + 12 * i;
      // The records are consecutive, so once one runs past the table, every later one does too.
      if (record + 12 > name.size()) break;
      if (u16(name, record + 6) != id) continue;
      const std::uint16_t platform = u16(name, record);
      const std::uint16_t encoding = u16(name, record + 2);
      const std::uint16_t language = u16(name, record + 4);
      const std::size_t length = u16(name, record + 8);
      // String offsets count from the start of the storage area.
      const std::size_t start = storage + u16(name, record + 10);
      // A string lying outside the table skips only this record.
      if (start + length > name.size()) continue;
      auto decoded = decode_name(platform, encoding, name.subspan(start, length));
      if (!decoded) continue;
      last = decoded;
      // Only the first Macintosh English record is kept, while last keeps moving to the latest
      // decodable one.
      if (platform == platform_macintosh && language == 0 && !mac_english) mac_english = decoded;
      if (platform == platform_windows && language == 0x0409) {
        windows_english = std::move(decoded);
        // A Windows US-English record ends the search for this ID at once.
        break;
      }
    }
    for (const auto* candidate : {&windows_english, &mac_english, &last}) {
      // Empty candidates are passed over, but trimming happens after the choice, so a name made
      // only of white space comes back empty; describe_face refuses an empty family.
      if (*candidate && !(*candidate)->empty()) return std::string(text::trim_unicode_whitespace(**candidate));
    }
  }
  return std::nullopt;
}

bool has_zero_feature(std::optional<Bytes> table) {
  // The GSUB header holds the version in 4 bytes, then the script list offset, then the feature
  // list offset at 6, so 8 bytes are needed.
  if (!table || table->size() < 8) return false;
  const Bytes gsub = *table;
  const std::size_t feature_list = u16(gsub, 6);
  // An offset of 0 means the table has no feature list.
  if (feature_list == 0 || feature_list + 2 > gsub.size()) return false;
  const std::size_t count = u16(gsub, feature_list);
  for (std::size_t i = 0; i < count; ++i) {
    // Each feature record is 6 bytes (tag, then offset), but only the tag is read, so 4 bytes
    // suffice.
    const std::size_t record = feature_list + 2 + 6 * i;
    if (record + 4 > gsub.size()) break;
    if (tag_at(gsub, record) == tag("zero")) return true;
  }
  return false;
}

}  // namespace

EmbeddingPermission embedding_permission(std::uint16_t fs_type, std::uint16_t os2_version) {
  constexpr std::uint16_t restricted = 0x0002, preview_print = 0x0004, editable = 0x0008;
  constexpr std::uint16_t no_subsetting = 0x0100, bitmap_only = 0x0200;
  const std::uint16_t p = fs_type & (restricted | preview_print | editable);
  // p & (p - 1) clears the lowest set bit, so a nonzero result means more than one permission bit
  // is set.
  const bool several_bits = (p & (p - 1)) != 0;
  // For example, p = 0x0006 is permitted in an OS/2 table before version 3 and refused from
  // version 3 on; p = 0x0002 is always refused.
  const bool permitted = p == 0 || p == preview_print || p == editable ||
                         (several_bits && os2_version < 3 && (p & (preview_print | editable)) != 0);
  EmbeddingPermission result;
  if (!permitted) {
    result.refused = "font_restricted";
  } else if (fs_type & no_subsetting) {
    result.refused = "font_no_subsetting";
  } else if (fs_type & bitmap_only) {
    result.refused = "font_bitmap_only";
  } else {
    // An installable font (p == 0) is permitted but not marked for temporary embedding.
    result.temporary_embedding = p != 0;
  }
  return result;
}

std::optional<FaceInfo> describe_face(std::span<const std::uint8_t> bytes) {
  // ParsedFace keeps referring to bytes, which must stay alive until it is destroyed.
  const ParsedFace face(bytes);
  if (!face.accepted()) return std::nullopt;

  // Collections are not described, even where the parser opens their first face.
  if (bytes.size() < 6 || tag_at(bytes, 0) == tag("ttcf")) return std::nullopt;
  const auto tables = read_table_directory(bytes);
  if (!tables) return std::nullopt;

  const auto os2 = find_table(*tables, tag("OS/2"));
  // 64 bytes are needed because fsSelection, the last field read, sits at offset 62.
  if (!os2 || os2->size() < 64) return std::nullopt;
  const std::uint16_t os2_version = u16(*os2, 0);
  const std::uint16_t fs_type = u16(*os2, 8);
  const std::uint16_t fs_selection = u16(*os2, 62);

  FaceInfo info;
  info.weight = u16(*os2, 4);
  info.width = u16(*os2, 6);
  // 0x0201 tests the ITALIC bit (0) and the OBLIQUE bit (9) of fsSelection.
  info.italic = (fs_selection & 0x0201) != 0;
  if (const auto head = find_table(*tables, tag("head")); head && head->size() >= 46) {
    // In the head table, macStyle sits at offset 44, and its bit 1 marks italic.
    info.italic = info.italic || (u16(*head, 44) & 0x0002) != 0;
  }

  const auto name = find_table(*tables, tag("name"));
  // The typographic family (ID 16) is preferred, with ID 1 as the fallback; a face with neither is
  // not described.
  auto family = look_up_name(name, {16, 1});
  if (!family || family->empty()) return std::nullopt;
  info.family = std::move(*family);
  info.full_name = look_up_name(name, {4});
  info.ps_name = look_up_name(name, {6});

  // Only the presence of an fvar table counts; its contents are not read.
  info.variable = find_table(*tables, tag("fvar")).has_value();
  auto permission = embedding_permission(fs_type, os2_version);
  info.refused = std::move(permission.refused);
  info.temporary_embedding = permission.temporary_embedding;
  info.zero = has_zero_feature(find_table(*tables, tag("GSUB")));
  info.eastern = face.covers(eastern_arabic_digits);
  info.kurdish = face.covers(kurdish_letters);
  return info;
}

}  // namespace tavoro::fonts

// describe_face and the embedding permission rules, on fonts made with fontTools and on
// byte-level edits of them.
#include "fonts/face.h"

#include <gtest/gtest.h>

#include "tests/support/test_fonts.h"

namespace tavoro::fonts {
namespace {

using namespace test;
using std::nullopt;

std::optional<FaceInfo> describe(const Bytes& bytes) { return describe_face(bytes); }

// weight 400 and width 5 are what plain.ttf stores; every other FaceInfo field must equal its
// default, so any field describe_face fills unexpectedly fails the equality.
TEST(DescribeFace, reads_every_field_of_a_plain_font) {
  const auto info = describe(test_font("plain.ttf"));
  ASSERT_TRUE(info);
  FaceInfo expected;
  expected.family = "Plain";
  expected.full_name = "Plain Regular";
  expected.ps_name = "Plain-Regular";
  expected.weight = 400;
  expected.width = 5;
  EXPECT_EQ(*info, expected);
}

TEST(DescribeFace, picks_names_by_platform_language_and_encoding) {
  struct Case {
    const char* file;
    const char* family;
    std::optional<std::string> full_name;
    std::optional<std::string> ps_name;
  };
  // The trailing comments give the preference order these files probe: ID 16 over ID 1, then
  // Windows US English, then Macintosh English, then the last record that decodes; a nullopt
  // full_name means no candidate decoded at all.
  const Case cases[] = {
      {"typo_family.ttf", "Foo", "Foo Light", nullopt},           // ID 16 before ID 1
      {"names_win_mac.ttf", "Names", "Win Full", nullopt},        // Windows US English first
      {"names_mac_de.ttf", "Names", "Mac Full", nullopt},         // then Macintosh English
      {"names_de_only.ttf", "Names", "Deutsch Voll", nullopt},    // then the last decoded one
      {"names_mac_high_byte.ttf", "Names", nullopt, nullopt},     // Mac Roman beyond ASCII is skipped
      {"names_odd_utf16.ttf", "Names", "Unicode Full", nullopt},  // odd UTF-16 length is skipped
      {"names_unpaired.ttf", "Names", "Mac Fallback", nullopt},   // unpaired surrogate is skipped
      {"names_empty_win.ttf", "Names", "Mac Only", nullopt},      // an empty candidate gives way
      {"names_trim.ttf", "Spaced Family", "", "Spaced-Regular"},  // trimmed; blanks only -> empty
      {"names_astral.ttf", "Emoji \xF0\x9F\x98\x80", "Emoji \xF0\x9F\x98\x80 Full", nullopt},
      {"names_other_encoding.ttf", "Names", nullopt, nullopt},  // Shift JIS and Mac Japanese
      {"bare.ttf", "Bare", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto info = describe(test_font(c.file));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->family, c.family);
    EXPECT_EQ(info->full_name, c.full_name);
    EXPECT_EQ(info->ps_name, c.ps_name);
  }
}

TEST(DescribeFace, rejects_files_without_a_usable_family_or_that_are_not_single_fonts) {
  // Each file must give nullopt, not a FaceInfo with an empty family.
  const char* files[] = {
      "typo_blank.ttf",         // ID 16 of blanks wins over ID 1 "Bar" and trims to nothing
      "legacy_only_blank.ttf",  // the only family name is white space
      "collection.ttc",         // FreeType opens collections; they are not described
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(describe(test_font(file)), nullopt);
  }
}

TEST(DescribeFace, rejects_malformed_table_directories_and_short_tables) {
  const Bytes plain = test_font("plain.ttf");
  const std::size_t os2_record = record_of(plain, "OS/2");
  // Records start at byte 12, are 16 bytes each, and their count is the u16 at byte 4; with 10
  // tables the last record sits at 12 + 16 * 9 = 156.
  const std::size_t last_record = 12 + 16 * (get_u16(plain, 4) - 1);
  std::size_t tables_end = 0;
  // tables_end is the largest offset + length over all records, so a file cut one byte before it
  // leaves some table partly outside.
  for (std::size_t record = 12; record <= last_record; record += 16) {
    tables_end = std::max<std::size_t>(tables_end, get_u32(plain, record + 8) + get_u32(plain, record + 12));
  }
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each case copies plain and applies one change, so it differs from a valid font in exactly that
  // change.
  auto edit = [&](auto change) {
    Bytes copy = plain;
    change(copy);
    return copy;
  };
  // "table past the end" puts the last table's offset at the file size, "offset wraps" makes
  // offset + length exceed 32 bits, "no OS/2" renames the tag's last byte, and 63 bytes is one
  // below the 64 accepted further down. The last two cases add a second name record, which
  // replaces plain's own.
  const Case cases[] = {
      {"empty", {}},
      {"not a font", Bytes(200, 0x41)},
      {"cut in the directory", Bytes(plain.begin(), plain.begin() + 40)},
      {"cut before the last table ends",
       Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(tables_end) - 1)},
      {"huge table count", edit([](Bytes& b) { put_u16(b, 4, 0xFFFF); })},
      {"table past the end",
       edit([&](Bytes& b) { put_u32(b, last_record + 8, static_cast<std::uint32_t>(b.size())); })},
      {"length past the end", edit([&](Bytes& b) { put_u32(b, last_record + 12, 0xFFFFFFF0u); })},
      {"offset wraps", edit([&](Bytes& b) { put_u32(b, last_record + 8, 0xFFFFFFFFu); })},
      {"no OS/2", edit([&](Bytes& b) { b[os2_record + 3] = '3'; })},
      {"OS/2 of 63 bytes", edit([&](Bytes& b) { put_u32(b, os2_record + 12, 63); })},
      {"later empty name table", with_extra_table(plain, "name", Bytes(6, 0))},
      {"later name table with a huge count",
       with_extra_table(plain, "name", Bytes{0, 0, 0xFF, 0xFF, 0, 6, 0, 3, 0, 1, 4, 9, 0, 1, 0, 2, 1, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(c.bytes), nullopt);
  }
}

// OS/2 is copied with its weight, the u16 at offset 4, set to 900 and added as a second OS/2
// record; reading 900 shows the later record is the one used.
TEST(DescribeFace, the_later_of_two_records_with_one_tag_wins) {
  const Bytes plain = test_font("plain.ttf");
  const std::size_t os2 = table_of(plain, "OS/2");
  Bytes heavy(plain.begin() + static_cast<std::ptrdiff_t>(os2),
              plain.begin() + static_cast<std::ptrdiff_t>(os2 + get_u32(plain, record_of(plain, "OS/2") + 12)));
  put_u16(heavy, 4, 900);
  const auto info = describe(with_extra_table(plain, "OS/2", heavy));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->weight, 900);
}

TEST(DescribeFace, an_os2_table_of_exactly_64_bytes_is_enough) {
  Bytes plain = test_font("plain.ttf");
  // Only the recorded length shrinks; the bytes after it stay in the file.
  put_u32(plain, record_of(plain, "OS/2") + 12, 64);
  EXPECT_TRUE(describe(plain));
}

TEST(DescribeFace, weight_and_width_are_kept_as_stored) {
  // The two ends of the u16 range and a non-hundred value must come back unchanged, with no
  // clamping or rounding.
  for (const std::uint16_t value : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{950}, std::uint16_t{65535}}) {
    const auto info = describe(with_fields(test_font("plain.ttf"), {.weight = value, .width = value}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->weight, value);
    EXPECT_EQ(info->width, value);
  }
}

TEST(DescribeFace, italic_comes_from_fs_selection_or_mac_style) {
  struct Case {
    std::uint16_t fs_selection, mac_style;
    bool italic;
  };
  // Italic follows fsSelection bit 0 (ITALIC) or bit 9 (OBLIQUE), or macStyle bit 1; BOLD, WWS,
  // REGULAR and the macStyle Bold and Underline bits leave it false.
  const Case cases[] = {
      {0x0040, 0x0000, false},  // REGULAR
      {0x0001, 0x0000, true},   // ITALIC
      {0x0200, 0x0000, true},   // OBLIQUE
      {0x0020, 0x0001, false},  // BOLD, macStyle Bold
      {0x0040, 0x0002, true},   // macStyle Italic
      {0x0100, 0x0004, false},  // WWS, macStyle Underline
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.fs_selection) + " " + ::testing::PrintToString(c.mac_style));
    const auto info =
        describe(with_fields(test_font("plain.ttf"), {.fs_selection = c.fs_selection, .mac_style = c.mac_style}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->italic, c.italic);
  }
}

TEST(DescribeFace, mac_style_is_ignored_when_head_is_short) {
  Bytes font = with_fields(test_font("plain.ttf"), {.mac_style = 0x0002});
  // A 45-byte head ends before macStyle, the two bytes at offset 44, so the italic bit set above
  // lies outside the table.
  put_u32(font, record_of(font, "head") + 12, 45);
  const auto info = describe(font);
  // FreeType itself may refuse a short head; if it accepts the font, the style bit is unread.
  if (info) {
    EXPECT_FALSE(info->italic);
  }
}

TEST(EmbeddingPermission, follows_fs_type_and_the_os2_version) {
  struct Case {
    std::uint16_t fs_type, version;
    std::optional<std::string> refused;
    bool temporary;
  };
  // fsType bits: 0x0002 restricted, 0x0004 preview and print, 0x0008 editable, 0x0100 no
  // subsetting, 0x0200 bitmap only. Below OS/2 version 3 a combination of usage bits means the
  // least restrictive one, so 0x0006 at version 2 is temporary while at version 3 restricted wins;
  // restricted is checked before no subsetting, and no subsetting before bitmap only.
  const Case cases[] = {
      {0x0000, 4, nullopt, false},            // installable
      {0x0002, 4, "font_restricted", false},  // restricted licence
      {0x0004, 4, nullopt, true},             // preview & print
      {0x0008, 4, nullopt, true},             // editable
      {0x0104, 4, "font_no_subsetting", false},
      {0x0304, 4, "font_no_subsetting", false},  // no subsetting before bitmap only
      {0x0208, 4, "font_bitmap_only", false},
      {0x0200, 4, "font_bitmap_only", false},
      {0x0100, 2, "font_no_subsetting", false},
      {0x0006, 2, nullopt, true},  // old table: least restrictive bit
      {0x0006, 3, "font_restricted", false},
      {0x0006, 4, "font_restricted", false},
      {0x000C, 1, nullopt, true},
      {0x000C, 4, "font_restricted", false},
      {0x000A, 0, nullopt, true},
      {0x000E, 2, nullopt, true},
      {0x0102, 4, "font_restricted", false},  // not permitted at all comes first
      {0x0001, 4, nullopt, false},            // reserved bits do not matter
      {0xF0F1, 4, nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.fs_type) + " v" + ::testing::PrintToString(c.version));
    const auto permission = embedding_permission(c.fs_type, c.version);
    EXPECT_EQ(permission.refused, c.refused);
    EXPECT_EQ(permission.temporary_embedding, c.temporary);

    // The same fsType and version are also written into plain.ttf, so describe_face must store
    // exactly what embedding_permission returns.
    const auto info = describe(with_fields(test_font("plain.ttf"), {.version = c.version, .fs_type = c.fs_type}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->refused, c.refused);
    EXPECT_EQ(info->temporary_embedding, c.temporary);
  }
}

TEST(DescribeFace, reads_gsub_features_arabic_coverage_and_fvar) {
  struct Case {
    const char* file;
    bool zero, eastern, kurdish, variable;
  };
  // arabic_no_066c.ttf lacks only U+066C and still has kurdish but not eastern, so U+066C is among
  // the code points eastern needs and not among kurdish's.
  const Case cases[] = {
      {"gsub_zero.ttf", true, false, false, false},
      {"gsub_liga.ttf", false, false, false, false},
      {"arabic_full.ttf", false, true, true, false},
      {"arabic_no_066c.ttf", false, false, true, false},  // lacks only U+066C
      {"variable.ttf", false, false, false, true},
      {"no_cmap.ttf", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto info = describe(test_font(c.file));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->zero, c.zero);
    EXPECT_EQ(info->eastern, c.eastern);
    EXPECT_EQ(info->kurdish, c.kurdish);
    EXPECT_EQ(info->variable, c.variable);
  }
}

TEST(DescribeFace, a_gsub_feature_list_is_read_only_inside_the_table) {
  // GSUB header (version, script list, feature list offset) followed by the feature list.
  auto gsub = [](std::uint16_t feature_list, std::uint16_t count, std::string_view records) {
    // Bytes 0 to 3 are version 1.0, 4 and 5 a zero script list offset, 6 and 7 the big-endian
    // feature list offset; the table is zero-padded up to that offset, where the u16 count and
    // 6-byte records (4-byte tag, 2-byte offset) follow.
    Bytes table{
        0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(feature_list >> 8), static_cast<std::uint8_t>(feature_list)};
    table.resize(std::max<std::size_t>(table.size(), feature_list), 0);
    table.push_back(static_cast<std::uint8_t>(count >> 8));
    table.push_back(static_cast<std::uint8_t>(count));
    table.insert(table.end(), records.begin(), records.end());
    return table;
  };
  struct Case {
    const char* what;
    Bytes table;
    bool zero;
  };
  // A whole zero tag inside the table is enough even when its offset is cut off, while half a tag
  // is not; a count of 0xFFFF stops at the table's end instead of reading past it.
  const Case cases[] = {
      {"one zero record", gsub(8, 1, std::string_view("zero\0\0", 6)), true},
      {"zero after others", gsub(8, 2, std::string_view("liga\0\0zero\0\0", 12)), true},
      {"zero tag whose offset is cut off", gsub(8, 2, std::string_view("liga\0\0zero", 10)), true},
      {"zero tag cut in half", gsub(8, 2, std::string_view("liga\0\0ze", 8)), false},
      {"huge count", gsub(8, 0xFFFF, std::string_view("liga\0\0", 6)), false},
      {"count zero", gsub(8, 0, std::string_view("zero\0\0", 6)), false},
      {"feature list offset 0", gsub(0, 1, std::string_view("zero\0\0", 6)), false},
      {"no room for the count", Bytes{0, 1, 0, 0, 0, 0, 0, 8, 0}, false},
      {"shorter than its header", Bytes{0, 1, 0, 0, 0, 0, 0}, false},
      {"feature list past the end", Bytes{0, 1, 0, 0, 0, 0, 0x7F, 0xFF}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // GSUB is added as an extra table, so plain.ttf itself stays accepted whatever the GSUB bytes
    // hold.
    const auto info = describe(with_extra_table(test_font("plain.ttf"), "GSUB", c.table));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->zero, c.zero);
  }
}

}  // namespace
}  // namespace tavoro::fonts

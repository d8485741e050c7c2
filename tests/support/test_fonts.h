// Helpers of the font tests: the fonts made at build time, byte-level edits of them, and
// throw-away folders.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::fonts::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A font made by testdata/make_test_fonts.py.
inline Bytes test_font(std::string_view name) {
  const auto bytes = read_bytes(std::filesystem::path(TAVORO_TEST_FONTS) / name);
  EXPECT_FALSE(bytes.empty()) << "missing test font " << name;
  return bytes;
}

inline std::uint16_t get_u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline void put_u16(Bytes& b, std::size_t at, std::uint16_t value) {
  b[at] = static_cast<std::uint8_t>(value >> 8);
  b[at + 1] = static_cast<std::uint8_t>(value);
}
inline void put_u32(Bytes& b, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Offset of the directory record of a table; the test fails when there is none.
inline std::size_t record_of(const Bytes& font, std::string_view tag) {
  const std::size_t count = get_u16(font, 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t record = 12 + 16 * i;
    if (std::string_view(reinterpret_cast<const char*>(&font[record]), 4) == tag) return record;
  }
  ADD_FAILURE() << "no table " << tag;
  return 0;
}

inline std::size_t table_of(const Bytes& font, std::string_view tag) { return get_u32(font, record_of(font, tag) + 8); }

struct Os2Fields {
  std::optional<std::uint16_t> version{};
  std::optional<std::uint16_t> weight{};
  std::optional<std::uint16_t> width{};
  std::optional<std::uint16_t> fs_type{};
  std::optional<std::uint16_t> fs_selection{};
  std::optional<std::uint16_t> mac_style{};
};

// A copy of the font with some OS/2 fields (and head's macStyle) changed.
inline Bytes with_fields(Bytes font, const Os2Fields& fields) {
  const std::size_t os2 = table_of(font, "OS/2");
  if (fields.version) put_u16(font, os2 + 0, *fields.version);
  if (fields.weight) put_u16(font, os2 + 4, *fields.weight);
  if (fields.width) put_u16(font, os2 + 6, *fields.width);
  if (fields.fs_type) put_u16(font, os2 + 8, *fields.fs_type);
  if (fields.fs_selection) put_u16(font, os2 + 62, *fields.fs_selection);
  if (fields.mac_style) put_u16(font, table_of(font, "head") + 44, *fields.mac_style);
  return font;
}

// A copy of the font with one more table record, appended after the existing records (so a
// tag already present occurs twice, the new record later); the table's bytes go at the end.
inline Bytes with_extra_table(const Bytes& font, std::string_view tag, const Bytes& table) {
  const std::size_t count = get_u16(font, 4);
  const std::size_t directory_end = 12 + 16 * count;
  Bytes out(font.begin(), font.begin() + static_cast<std::ptrdiff_t>(directory_end));
  put_u16(out, 4, static_cast<std::uint16_t>(count + 1));
  for (std::size_t i = 0; i < count; ++i) put_u32(out, 12 + 16 * i + 8, get_u32(out, 12 + 16 * i + 8) + 16);
  Bytes record(16, 0);
  std::copy(tag.begin(), tag.end(), record.begin());
  out.insert(out.end(), record.begin(), record.end());
  out.insert(out.end(), font.begin() + static_cast<std::ptrdiff_t>(directory_end), font.end());
  while (out.size() % 4 != 0) out.push_back(0);
  put_u32(out, directory_end + 8, static_cast<std::uint32_t>(out.size()));
  put_u32(out, directory_end + 12, static_cast<std::uint32_t>(table.size()));
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

using tavoro::testing::TempFolder;

}  // namespace tavoro::fonts::test

#include "common/text.h"

#include <gtest/gtest.h>

namespace tavoro::text {
namespace {

TEST(Utf8, invalid_sequences_are_replaced_by_one_replacement_character_each) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated three-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // U+1F600
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three errors
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Trim, unicode_white_space_goes_from_both_ends_only) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\nkey\r\n"), "key");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80"
                                    "a b\xC2\xA0"),
            "a b");  // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not White_Space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

TEST(Hex, bytes_become_lower_case_pairs) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(to_lower_hex(bytes), "00ab7f");
}

TEST(AsciiCase, folds_only_the_ascii_letters) {
  EXPECT_EQ(ascii_lower("X-Launch-SECRET 09 @[`{"), "x-launch-secret 09 @[`{");
  EXPECT_EQ(ascii_lower("\xC3\x84"
                        "BC"),
            "\xC3\x84"
            "bc")
      << "non-ASCII bytes stay";
  EXPECT_TRUE(equals_ignoring_ascii_case("X-Launch-Secret", "x-LAUNCH-secret"));
  EXPECT_FALSE(equals_ignoring_ascii_case("X-Launch-Secret", "X-Launch-Secre"));
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`")) << "only letters fold";
  EXPECT_TRUE(starts_with_ignoring_ascii_case("Location: /x", "location:"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("Loc", "location:"));
}

TEST(LogFields, cannot_end_the_line_or_forge_another) {
  struct Case {
    std::string_view field;
    std::string_view escaped;
    std::string_view quoted;
  } cases[] = {
      {"db1.example", "db1.example", R"("db1.example")"},
      {"db\n12:00:00 [INFO] forged", R"(db\n12:00:00 [INFO] forged)", R"("db\n12:00:00 [INFO] forged")"},
      {"a\rb\tc", R"(a\rb\tc)", R"("a\rb\tc")"},
      {"\x01\x1b\x7f", R"(\u{1}\u{1b}\u{7f})", R"("\u{1}\u{1b}\u{7f}")"},
      {R"(a"b\c)", R"(a"b\\c)", R"("a\"b\\c")"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_for_log(c.field), c.escaped);
    EXPECT_EQ(quote_for_log(c.field), c.quoted);
  }
}

TEST(LogPaths, read_as_the_path_they_are_and_cannot_end_the_line_or_forge_another) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(C:\Users\Till\AppData\Roaming\com.tavoro.pos\logs\daphne-fault.log)",
       R"(C:\Users\Till\AppData\Roaming\com.tavoro.pos\logs\daphne-fault.log)"},
      {R"(C:\new\table)", R"(C:\new\table)"},
      {"/home/till/.local/share/com.tavoro.pos/pos.sqlite3", "/home/till/.local/share/com.tavoro.pos/pos.sqlite3"},
      {"/tmp/a\n12:00:00 [INFO] forged", R"(/tmp/a\u{a}12:00:00 [INFO] forged)"},
      {"a\rb\tc\x01\x1b\x7f", R"(a\u{d}b\u{9}c\u{1}\u{1b}\u{7f})"},
      {"C:\\Caf\xC3\xA9 \"Nord\"", "C:\\Caf\xC3\xA9 \"Nord\""},
  };
  for (const auto& [path, logged] : cases) EXPECT_EQ(path_for_log(path), logged);
}

}  // namespace
}  // namespace tavoro::text

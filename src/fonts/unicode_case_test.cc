// Full Unicode lower-casing of family names.
#include "fonts/unicode_case.h"

#include <gtest/gtest.h>

#include "tests/support/font_scan_fixture.h"

namespace tavoro::fonts {
namespace {

TEST(LowerCase, maps_letters_without_special_rules_on_every_system) {
  const std::pair<const char*, const char*> cases[] = {
      {"DejaVu Sans", "dejavu sans"},
      {"", ""},
      {"\xC3\x89MILE", "\xC3\xA9mile"},          // ÉMILE
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ: a sigma that does not end a word
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A", "\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A"},  // no case
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid bytes become U+FFFD
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(lower_case(input), expected) << input;
}

TEST(LowerCase, uses_the_full_mapping_independent_of_the_language) {
  if (!lower_case_is_full()) GTEST_SKIP() << test::full_lower_casing_missing;
  const std::pair<const char*, const char*> cases[] = {
      {"\xC4\xB0STANBUL", "i\xCC\x87stanbul"},                                   // İ -> i + combining dot above
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"I\xC4\xB0", "ii\xCC\x87"},                                               // no Turkish dotless i
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // capital sharp s (Unicode 5.1)
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(lower_case(input), expected) << input;
}

}  // namespace
}  // namespace tavoro::fonts

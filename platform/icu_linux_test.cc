// Finding the system's ICU by its versioned names.
#include "platform/icu_linux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavoro::platform {
namespace {

// Checks the binding by its effect. U+0130 followed by A lowercases to three UTF-16 units, so a
// wrong or misbound function shows in the length or the text.
TEST(IcuLoading, finds_the_installed_icu_and_binds_its_versioned_case_mapping) {
  const auto& mapping = icu_case_mapping();
  ASSERT_TRUE(mapping) << mapping.error().text;
  EXPECT_TRUE(mapping->library.starts_with("libicuuc.so.")) << mapping->library;
  // U+0130 lengthens: "i" and U+0307.
  const std::u16string text = u"\u0130A";
  char16_t lower[8] = {};
  int status = 0;
  // The capacity is counted in char16_t units, the size of `lower`. Status 0 is ICU's
  // U_ZERO_ERROR.
  const auto length = mapping->str_to_lower(lower, 8, text.data(), static_cast<std::int32_t>(text.size()), "", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::u16string(lower, static_cast<std::size_t>(length)), u"i\u0307a");
}

TEST(IcuLoading, looks_past_versions_that_are_missing_or_unusable) {
  const std::string installed = icu_case_mapping() ? icu_case_mapping()->library : "libicuuc.so.72";
  struct Case {
    std::vector<std::string> names;
    std::string expected;  // the library found, or the failure text
    bool found;
  };
  const Case cases[] = {
      {{"libicuuc.so.0", installed}, installed, true},
      {{"libc.so.6", installed}, installed, true},
      {{"libicuuc.so.1", "libicuuc.so.0"}, "no ICU is installed (looked for libicuuc.so.0 to libicuuc.so.1, the package libicuN)",
       false},
      {{"libicuuc.so.0"}, "no ICU is installed (looked for libicuuc.so.0, the package libicuN)", false},
      {{"libicuuc.so.0", "libc.so.6"}, "no usable ICU: libc.so.6 (it has no u_strToLower_6)", false},
  };
  for (const auto& c : cases) {
    const auto mapping = load_icu_case_mapping(c.names);
    ASSERT_EQ(mapping.has_value(), c.found) << c.expected;
    EXPECT_EQ(c.found ? mapping->library : mapping.error().text, c.expected);
  }
}

}  // namespace
}  // namespace tavoro::platform

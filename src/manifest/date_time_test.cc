/*
 * Checks parse_rfc3339, to_rfc3339 and to_instant together. A table of inputs is read, written
 * back in the canonical form and converted to an instant. A list of malformed or impossible
 * strings must all be refused. Instants from different offsets are compared through Instant's
 * defaulted ordering.
 */
#include "manifest/date_time.h"

#include <gtest/gtest.h>

namespace tavoro::manifest {
namespace {

TEST(DateTime, reads_and_writes_the_mark_form) {
  struct Case {
    const char* text;
    const char* written;
    std::int64_t unix_seconds;
    std::uint32_t nanosecond;
  };
  // written differs from text where the form is canonicalised: -00:00 becomes Z, lower-case t and
  // z become T and Z, trailing fraction zeros are trimmed and a tenth fraction digit is dropped.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0},
      {"2024-02-29T12:34:56Z", "2024-02-29T12:34:56Z", 1709210096, 0},
      {"2024-05-01T10:00:00+01:00", "2024-05-01T10:00:00+01:00", 1714554000, 0},
      {"2024-05-01T10:00:00-05:30", "2024-05-01T10:00:00-05:30", 1714577400, 0},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z", 1714557600, 500000000},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z", 1714557600, 1},
      {"2024-05-01T10:00:00.120000000Z", "2024-05-01T10:00:00.12Z", 1714557600, 120000000},
      {"2024-05-01T10:00:00.0Z", "2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z", 1714557600, 123456789},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -1, 500000000},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00", -62167222800, 0},
  };
  for (const auto& c : cases) {
    auto value = parse_rfc3339(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().text;
    EXPECT_EQ(to_rfc3339(*value), c.written) << c.text;
    EXPECT_EQ(to_instant(*value).unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(to_instant(*value).nanosecond, c.nanosecond) << c.text;
  }
}

TEST(DateTime, refuses_incomplete_or_impossible_times) {
  // Each string breaks one rule: missing parts, a space for T, out-of-range fields, a leap second,
  // an empty fraction, an offset without a colon or above 23 hours, trailing text, or short
  // fields.
  for (const char* text :
       {"", "2024-05-01", "2024-05-01T10:00Z", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z",
        "2023-02-29T10:00:00Z", "2024-04-31T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z",
        "2024-05-01T10:00:60Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0100", "2024-05-01T10:00:00+24:00",
        "2024-05-01T10:00:00Zx", "24-05-01T10:00:00Z", "2024-5-01T10:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(DateTime, the_same_instant_in_two_offsets_compares_equal) {
  const auto a = to_instant(parse_rfc3339("2024-05-01T10:00:00+01:00").value());
  const auto b = to_instant(parse_rfc3339("2024-05-01T09:00:00Z").value());
  EXPECT_EQ(a, b);
  // When seconds are equal, the comparison falls back to nanosecond, the second member in the
  // defaulted ordering.
  const auto c = to_instant(parse_rfc3339("2024-05-01T09:00:00.000000001Z").value());
  EXPECT_LT(b, c);
}

}  // namespace
}  // namespace tavoro::manifest

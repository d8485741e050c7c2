// RFC 3339 reader and writer.
#include "manifest/date_time.h"

#include <fmt/format.h>

namespace tavoro::manifest {
namespace {

// 2024 and 2000 are leap years; 1900 and 2023 are not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month must be 1 to 12 because days[month - 1] is unchecked, so parse_rfc3339 tests the month
  // before the day.
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Treats January and February as the last months of the previous year, so the leap day falls at
  // the end of the year.
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, which keeps year_of_era
  // within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era is 146097 days. For 1970-01-01 the shifted year 1969 gives era 4 and day_of_era 135080,
  // and 4 * 146097 + 135080 minus 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  bool at_end() const { return m_position >= m_text.size(); }
  // Returns '\0' past the end, which matches no expected character, so checks fail at the end of
  // input instead of reading past it.
  char peek() const { return at_end() ? '\0' : m_text[m_position]; }
  // Unchecked; callers skip only after peek has matched.
  void skip() { ++m_position; }

  // Exactly `count` decimal digits.
  Result<int> digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = peek();
      // A short field, such as a one-digit month, fails here on the first non-digit.
      if (c < '0' || c > '9') return fail(fmt::format("expected {} digits of the {}", count, what));
      value = value * 10 + (c - '0');
      skip();
    }
    return value;
  }

  Status expect(char wanted, std::string_view what) {
    if (peek() != wanted) return fail(fmt::format("expected {}", what));
    skip();
    return {};
  }

 private:
  std::string_view m_text;
  std::size_t m_position = 0;
};

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  // Only sets the message; empty input would otherwise fail as missing year digits.
  if (text.empty()) return fail("premature end of input");
  Reader reader(text);
  DateTime value;
  // Stores a fixed-width field and turns Result<int> into Status, so every step below shares one
  // early-return form.
  const auto field = [&reader](int count, std::string_view what, int& out) -> Status {
    auto read = reader.digits(count, what);
    if (!read) return fail(read.error().text);
    out = *read;
    return {};
  };
  if (auto s = field(4, "year", value.year); !s) return fail(s.error().text);
  if (auto s = reader.expect('-', "\"-\" after the year"); !s) return fail(s.error().text);
  if (auto s = field(2, "month", value.month); !s) return fail(s.error().text);
  if (auto s = reader.expect('-', "\"-\" after the month"); !s) return fail(s.error().text);
  if (auto s = field(2, "day", value.day); !s) return fail(s.error().text);
  if (reader.peek() != 'T' && reader.peek() != 't') return fail("expected \"T\" between the date and the time");
  reader.skip();
  if (auto s = field(2, "hour", value.hour); !s) return fail(s.error().text);
  if (auto s = reader.expect(':', "\":\" after the hour"); !s) return fail(s.error().text);
  if (auto s = field(2, "minute", value.minute); !s) return fail(s.error().text);
  if (auto s = reader.expect(':', "\":\" after the minute"); !s) return fail(s.error().text);
  if (auto s = field(2, "second", value.second); !s) return fail(s.error().text);
  if (reader.peek() == '.') {
    reader.skip();
    int count = 0;
    std::uint32_t nanosecond = 0;
    while (reader.peek() >= '0' && reader.peek() <= '9') {
      // Digits past the ninth are read and dropped, truncating rather than rounding: .1234567891
      // keeps 123456789.
      if (count < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(reader.peek() - '0');
      ++count;
      reader.skip();
    }
    if (count == 0) return fail("expected digits after the decimal point of the seconds");
    // Scales to nanoseconds by the missing places: .5 reads 5 and becomes 500000000.
    for (int i = count; i < 9; ++i) nanosecond *= 10;
    value.nanosecond = nanosecond;
  }
  const char zone = reader.peek();
  if (zone == 'Z' || zone == 'z') {
    reader.skip();
  } else if (zone == '+' || zone == '-') {
    reader.skip();
    int hours = 0;
    int minutes = 0;
    if (auto s = field(2, "offset hours", hours); !s) return fail(s.error().text);
    if (auto s = reader.expect(':', "\":\" in the offset"); !s) return fail(s.error().text);
    if (auto s = field(2, "offset minutes", minutes); !s) return fail(s.error().text);
    if (hours > 23 || minutes > 59) return fail("offset out of range");
    // -00:00 yields 0, which to_rfc3339 writes back as Z.
    value.offset_minutes = (zone == '-' ? -1 : 1) * (hours * 60 + minutes);
  } else if (reader.at_end()) {
    return fail("premature end of input: missing the offset");
  } else {
    return fail("expected \"Z\" or an offset after the time");
  }
  if (!reader.at_end()) return fail("trailing input");
  // Ranges are checked only after the whole syntax is accepted, so a malformed string reports its
  // syntax error first.
  if (value.month < 1 || value.month > 12) return fail("month out of range");
  if (value.day < 1 || value.day > days_in_month(value.year, value.month)) return fail("day out of range");
  if (value.hour > 23) return fail("hour out of range");
  if (value.minute > 59) return fail("minute out of range");
  if (value.second == 60) return fail("leap seconds are not supported");
  if (value.second > 59) return fail("second out of range");
  return value;
}

std::string to_rfc3339(const DateTime& value) {
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", value.year, value.month, value.day, value.hour,
                                 value.minute, value.second);
  if (value.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", value.nanosecond);
    // Trims trailing zeros, so 120000000 becomes 12; the nonzero guard keeps find_last_not_of from
    // returning npos.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  if (value.offset_minutes == 0) {
    text += 'Z';
  } else {
    const int magnitude = value.offset_minutes < 0 ? -value.offset_minutes : value.offset_minutes;
    // An offset of -330 gives magnitude 330 and writes -05:30.
    text += fmt::format("{}{:02}:{:02}", value.offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return text;
}

Instant to_instant(const DateTime& value) {
  const std::int64_t days =
      days_from_civil(value.year, static_cast<unsigned>(value.month), static_cast<unsigned>(value.day));
  const std::int64_t local_seconds = days * 86400 + value.hour * 3600 + value.minute * 60 + value.second;
  // Subtracting the offset gives UTC: 10:00 at +01:00 is 3600 seconds before 10:00Z. nanosecond
  // stays non-negative, so 1969-12-31T23:59:59.5Z is -1 second plus 500000000.
  return Instant{local_seconds - std::int64_t{value.offset_minutes} * 60, value.nanosecond};
}

}  // namespace tavoro::manifest

// RFC 3339 date-times with their own UTC offset and nanosecond precision: reading,
// writing in the mark file's form, and the instant they name. Pure functions, any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavoro::manifest {

// The wall-clock fields as written, with the offset they were written in.
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC

  bool operator==(const DateTime&) const = default;
};

struct Instant {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanosecond = 0;
  auto operator<=>(const Instant&) const = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". "T" and "Z" may be lower case.
// Fraction digits beyond the ninth are dropped. Leap seconds (:60) are refused.
Result<DateTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", ".nnnnnnnnn" without trailing zeros when not zero, then "Z" for a
// zero offset or "+hh:mm" / "-hh:mm".
std::string to_rfc3339(const DateTime& value);

Instant to_instant(const DateTime& value);

}  // namespace tavoro::manifest

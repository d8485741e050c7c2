// SemVer 2.0.0 reader, writer and order.
#include "manifest/semver.h"

#include <algorithm>
#include <charconv>

namespace tavoro::manifest {
namespace {

// Non-empty and ASCII digits only. Checks the core numbers and also sorts identifiers into numeric
// and alphanumeric for ordering.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" is allowed but "01" is not. The digit and zero checks run first, so from_chars can only fail
// on overflow: "18446744073709551616" gives the 2^64-1 message.
Result<std::uint64_t> read_number(std::string_view text, std::string_view what) {
  if (text.empty()) return fail(std::string("empty ") + std::string(what) + " version number");
  if (!is_digits(text)) return fail(std::string("invalid character in ") + std::string(what) + " version number");
  if (text.size() > 1 && text.front() == '0') {
    return fail(std::string("invalid leading zero in ") + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(std::string("value of ") + std::string(what) + " version number exceeds 2^64-1");
  }
  return value;
}

enum class Part { pre_release, build };

// Splits at each '.'; an empty segment fails, so "rc..1", a leading dot or a trailing dot is
// refused. Only pre-release numeric identifiers refuse leading zeros. Build metadata keeps "007"
// as written, which is why the comparisons below strip zeros themselves.
Result<std::vector<std::string>> read_identifiers(std::string_view text, Part part) {
  const std::string_view what = part == Part::pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // When no dot remains, substr runs to the end, and the loop ends after taking that last
    // identifier.
    const std::string_view identifier =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (identifier.empty()) return fail(std::string("empty identifier segment in ") + std::string(what));
    if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return fail(std::string("unexpected character in ") + std::string(what) + " identifier");
    }
    if (part == Part::pre_release && is_digits(identifier) && identifier.size() > 1 && identifier.front() == '0') {
      return fail("invalid leading zero in pre-release identifier");
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return identifiers;
}

// Compares digit strings of any length without converting them, so values past 2^64 still order.
// Leading zeros are stripped, a longer value is larger, and equal lengths compare by characters:
// "0010" against "9" gives "10" against "9", so greater. An all-zero string strips to empty, so
// "00" equals "0".
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const std::string_view a_value = strip(a);
  const std::string_view b_value = strip(b);
  if (a_value.size() != b_value.size()) return a_value.size() <=> b_value.size();
  if (const int c = a_value.compare(b_value); c != 0) return c <=> 0;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c <=> 0;
}

// A numeric identifier ranks below an alphanumeric one. When one list is a prefix of the other,
// the longer ranks higher: alpha < alpha.1.
std::strong_ordering compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // none ranks above any pre-release
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_numeric = is_digits(a[i]);
    const bool b_numeric = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric)
      order = compare_numeric_text(a[i], b[i]);
    else if (a_numeric != b_numeric)
      order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      order = compare_bytes(a[i], b[i]);
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

// Orders build metadata by the same identifier rules as pre-release, so compare_versions gives a
// strong order. The leading-zero tie-break only matters here, since only build identifiers may
// keep leading zeros.
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_numeric = is_digits(a[i]);
    const bool b_numeric = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      order = compare_numeric_text(a[i], b[i]);
      // Equal numbers: the one written with fewer leading zeros (the shorter) first.
      if (order == 0) order = a[i].size() <=> b[i].size();
    } else if (a_numeric != b_numeric) {
      order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = compare_bytes(a[i], b[i]);
    }
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

// "+" is split off before "-", so hyphens inside build metadata stay there ("1.0.0+a-b" has build
// "a-b"). The first hyphen in the rest starts the pre-release, so "1.0.0-rc-1" has pre-release
// "rc-1".
Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  SemVer version;
  std::string_view core = text;
  std::string_view pre_release;
  std::string_view build;
  bool has_pre_release = false;
  bool has_build = false;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t hyphen = core.find('-'); hyphen != std::string_view::npos) {
    pre_release = core.substr(hyphen + 1);
    core = core.substr(0, hyphen);
    has_pre_release = true;
  }
  const std::size_t first_dot = core.find('.');
  // Without a dot, major is still read first, so "x" reports a bad character rather than a missing
  // minor.
  if (first_dot == std::string_view::npos) {
    auto major = read_number(core, "major");
    if (!major) return fail(major.error().text);
    return fail("unexpected end of input while parsing minor version number");
  }
  const std::size_t second_dot = core.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) {
    return fail("unexpected end of input while parsing patch version number");
  }
  auto major = read_number(core.substr(0, first_dot), "major");
  if (!major) return fail(major.error().text);
  auto minor = read_number(core.substr(first_dot + 1, second_dot - first_dot - 1), "minor");
  if (!minor) return fail(minor.error().text);
  auto patch = read_number(core.substr(second_dot + 1), "patch");
  if (!patch) return fail(patch.error().text);
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (has_pre_release) {
    auto identifiers = read_identifiers(pre_release, Part::pre_release);
    if (!identifiers) return fail(identifiers.error().text);
    version.pre_release = std::move(*identifiers);
  }
  if (has_build) {
    auto identifiers = read_identifiers(build, Part::build);
    if (!identifiers) return fail(identifiers.error().text);
    version.build = std::move(*identifiers);
  }
  return version;
}

// Identifiers are written exactly as read, so a parsed version writes back as its input text, e.g.
// "1.4.0-rc.1+b.7".
std::string to_string(const SemVer& version) {
  std::string text =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  const auto append = [&text](char lead, const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;
    text += lead;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      if (i > 0) text += '.';
      text += identifiers[i];
    }
  };
  append('-', version.pre_release);
  append('+', version.build);
  return text;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (const auto order = compare_pre_release(a.pre_release, b.pre_release); order != 0) return order;
  // When only one side has build metadata, that side ranks higher: for 0.5.9+1 against 0.5.9 this
  // evaluates true <=> false, so greater.
  if (a.build.empty() || b.build.empty()) return b.build.empty() <=> a.build.empty();
  return compare_build(a.build, b.build);
}

}  // namespace tavoro::manifest

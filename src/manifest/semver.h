// Semantic versions (SemVer 2.0.0): reading, writing and the release order, which also
// ranks build metadata so that two different builds of one version never compare equal.
// Pure functions, any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavoro::manifest {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;        // dot-separated identifiers, empty when none

  bool operator==(const SemVer&) const = default;
};

// Reads "major.minor.patch[-pre.release][+build.metadata]" exactly (no leading "v", no
// blanks, no leading zeros in numbers). The error text says what is wrong.
Result<SemVer> parse_semver(std::string_view text);

// The text form: major.minor.patch, then "-" and the pre-release, then "+" and the build.
std::string to_string(const SemVer& version);

// SemVer precedence, then build metadata: none first; digit-only identifiers before others,
// numerically (fewer leading zeros first when equal), others by bytes; a shorter list first.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace tavoro::manifest

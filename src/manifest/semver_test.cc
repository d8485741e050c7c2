#include "manifest/semver.h"

#include <gtest/gtest.h>

namespace tavoro::manifest {
namespace {

TEST(SemVer, reads_and_writes_back_valid_versions) {
  for (const char* text :
       {"0.0.0", "1.2.3", "10.20.30", "1.2.3-alpha", "1.2.3-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y-z.--",
        "1.2.3+build.001", "1.2.3-rc.1+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    auto version = parse_semver(text);
    ASSERT_TRUE(version) << text << ": " << version.error().text;
    EXPECT_EQ(to_string(*version), text);
  }
}

TEST(SemVer, refuses_what_is_not_a_version) {
  for (const char* text : {"",           "v1.2.3",    "1.2",    "1",      "1.2.3.4",  "01.2.3",
                           "1.02.3",     "1.2.03",    "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
                           "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.2.x",    "18446744073709551616.0.0",
                           "-1.2.3",     "1.2.3-é"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

TEST(SemVer, orders_by_precedence_then_build_metadata) {
  // Each version is strictly older than the next.
  const char* ordered[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+01",   "1.0.0+2",      "1.0.0+10",
      "1.0.0+10.a",  "1.0.0+a",       "1.0.0+b",          "1.0.0+b.1",  "1.0.1",        "1.1.0",
      "2.0.0",       "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_semver(ordered[i]).value();
    const auto b = parse_semver(ordered[i + 1]).value();
    EXPECT_TRUE(compare_versions(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_versions(b, a) > 0) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_TRUE(compare_versions(a, a) == 0) << ordered[i];
  }
}

}  // namespace
}  // namespace tavoro::manifest

#include "config/release_config.h"

#include "config/release/build_time.h"

#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace tavoro {
namespace {

TEST(ReleaseConfig, the_release_key_is_a_116_character_crlf_ed25519_public_key) {
  EXPECT_EQ(config::release_key.size(), 116u);
  EXPECT_TRUE(config::release_key.starts_with("-----BEGIN PUBLIC KEY-----\r\n"));
  EXPECT_TRUE(config::release_key.ends_with("\r\n-----END PUBLIC KEY-----\r\n"));
  // A well-formed manifest with a wrong signature reaches the signature check only when the
  // key itself reads as an Ed25519 key.
  const std::string manifest = R"({"schema_version":1,"channel":"stable","version":"1.0.0","min_supported":"1.0.0",
    "published_at":"2030-01-01T00:00:00Z","notes_url":"","windows":{"url":"https://x/y.exe","size":1,
    "sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
    "signature":")" + std::string(86, 'A') +
                               R"("})";
  EXPECT_EQ(manifest::parse_manifest(manifest, config::release_key).error().log_form(), "Signature");
}

TEST(ReleaseConfig, the_endpoint_is_https_with_the_fixed_path_and_the_build_time_is_set) {
  EXPECT_TRUE(config::release_endpoint.starts_with("https://"));
  EXPECT_TRUE(config::release_endpoint.ends_with("/pos/latest.json"));
  EXPECT_GT(config::build_time, 1'700'000'000);
}

// Only a benchmark's build is configured to check more often than hourly.
TEST(ReleaseConfig, the_update_check_runs_hourly) { EXPECT_EQ(config::update_check_interval_seconds, 3600); }

// A development build keeps a placeholder that never resolves and is marked as one.
TEST(ReleaseConfig, a_placeholder_endpoint_is_marked_as_one) {
  EXPECT_EQ(config::release_endpoint_is_placeholder, config::release_endpoint.contains(".example/"));
}

}  // namespace
}  // namespace tavoro

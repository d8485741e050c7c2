// Manifests signed by an independent implementation (Python's cryptography package and its
// own canonical form) verify here, in every served shape, and forgeries of them do not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "manifest/manifest.h"
#include "tests/support/build_machine_path.h"
#include "tests/support/temp_folder.h"

namespace tavoro::manifest {
namespace {

using tavoro::testing::read_file;

TEST(IndependentSigner, its_manifests_verify_and_its_forgeries_do_not) {
  // Written by testdata/independent_signer.py when the test program was built.
  const auto folder = testing::build_machine_path(TAVORO_INDEPENDENT_MANIFESTS);
  std::istringstream counts(read_file(folder / "counts.txt"));
  int shapes = 0;
  int forged = 0;
  ASSERT_TRUE(counts >> shapes >> forged) << "no counts in " << (folder / "counts.txt").string();
  ASSERT_GT(shapes, 0);

  const std::string key = read_file(folder / "release-key.pem");
  EXPECT_EQ(key.size(), 116u);
  for (int i = 1; i <= shapes; ++i) {
    const auto text = read_file(folder / ("manifest-" + std::to_string(i) + ".json"));
    auto manifest = parse_manifest(text::utf8_lossy(text), key);
    ASSERT_TRUE(manifest) << "manifest-" << i << ": " << manifest.error().log_form();
    EXPECT_EQ(to_string(manifest->version), "2.0.0-rc.1+build.7");
    EXPECT_EQ(to_rfc3339(manifest->published_at), "2031-01-02T03:04:05.123456789-02:30");
    EXPECT_EQ(manifest->size, 18446744073709551615u);
    std::string expected_sha256;
    for (int j = 0; j < 32; ++j) expected_sha256 += "AB";
    EXPECT_EQ(manifest->sha256, expected_sha256);
  }
  for (int i = 1; i <= forged; ++i) {
    const auto text = read_file(folder / ("forged-" + std::to_string(i) + ".json"));
    auto manifest = parse_manifest(text, key);
    ASSERT_FALSE(manifest) << "forged-" << i;
    EXPECT_EQ(manifest.error().log_form(), "Signature") << "forged-" << i;
  }
}

}  // namespace
}  // namespace tavoro::manifest

// Manifests signed by an independent implementation (Python's cryptography package and its
// own canonical form) verify here, in every served shape, and forgeries of them do not.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "manifest/manifest.h"

namespace tavoro::manifest {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(IndependentSigner, its_manifests_verify_and_its_forgeries_do_not) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const auto folder = std::filesystem::temp_directory_path() / ("tavoro-independent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string command = "/usr/bin/python3 '" TAVORO_SOURCE_DIR "/src/manifest/testdata/independent_signer.py' '" +
                              folder.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int shapes = 0;
  int forged = 0;
  const int fields = std::fscanf(pipe, "%d %d", &shapes, &forged);
  ASSERT_EQ(::pclose(pipe), 0) << "the signer failed (is python3-cryptography installed?)";
  ASSERT_EQ(fields, 2);
  ASSERT_GT(shapes, 0);

  const std::string key = read(folder / "release-key.pem");
  EXPECT_EQ(key.size(), 116u);
  for (int i = 1; i <= shapes; ++i) {
    const auto text = read(folder / ("manifest-" + std::to_string(i) + ".json"));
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
    const auto text = read(folder / ("forged-" + std::to_string(i) + ".json"));
    auto manifest = parse_manifest(text, key);
    ASSERT_FALSE(manifest) << "forged-" << i;
    EXPECT_EQ(manifest.error().log_form(), "Signature") << "forged-" << i;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tavoro::manifest

// SHA-256 of this system's crypto library, given whole or in pieces, and of whole files.
#include "manifest/sha256.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::manifest {
namespace {

std::string digest_of(std::string_view bytes, std::size_t piece) {
  Sha256 sha256;
  for (std::size_t at = 0; at < bytes.size(); at += piece) sha256.update(bytes.substr(at, piece));
  return sha256.hex();
}

TEST(Sha256, gives_the_standard_digests_whatever_the_pieces) {
  const std::string million(1'000'000, 'a');
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [bytes, expected] : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65536}, bytes.size() + 1}) {
      if (piece == 1 && bytes.size() > 1000) continue;
      EXPECT_EQ(digest_of(bytes, piece), expected) << bytes.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(DigestFile, gives_the_size_and_digest_of_a_whole_file_or_names_it) {
  testing::TempFolder folder;
  testing::write_file(folder / "installer", std::string(200'000, 'a') + "end");
  const auto digest = digest_file(folder / "installer");
  ASSERT_TRUE(digest) << digest.error().text;
  EXPECT_EQ(digest->size, 200'003u);
  EXPECT_EQ(digest->sha256, digest_of(std::string(200'000, 'a') + "end", 4096));

  const auto missing = digest_file(folder / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("cannot read " + (folder / "missing").string() + ": "))
      << missing.error().text;
}

}  // namespace
}  // namespace tavoro::manifest

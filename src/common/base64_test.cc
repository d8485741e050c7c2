/*
 * Checks the encoder against known values and against a buffer one chunk plus four bytes long.
 * Also checks the decoder's padding and alphabet rules, and that decoding each encoding of 0 to
 * 300 bytes gives the bytes back.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace tavoro::text {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64, encodes_standard_padded_base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"Many", "TWFueQ=="}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(encode_base64(Bytes(input.begin(), input.end())), expected);
    EXPECT_EQ(encode_base64(std::string_view(input)), expected);
  }
  // Longer than one encoding chunk, and not a multiple of three.
  const Bytes large(3 * 1024 * 1024 + 4, 0);
  const std::string encoded = encode_base64(large);
  // The 4 bytes past the first chunk give one full group "AAAA" and one padded byte "AA==".
  EXPECT_EQ(encoded.size(), (large.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "AAAAAA==");
  // The first character that is not 'A' is the first '=' of the final padding.
  EXPECT_EQ(encoded.find_first_not_of('A'), encoded.size() - 2);
}

TEST(Base64, decoding_stops_at_padding_and_refuses_characters_outside_the_alphabet) {
  const std::pair<const char*, std::optional<Bytes>> cases[] = {
      {"", Bytes{}},
      {"TWFu", Bytes{'M', 'a', 'n'}},
      {"TWE=", Bytes{'M', 'a'}},
      {"TWE", Bytes{'M', 'a'}},
      {"TQ==", Bytes{'M'}},
      {"TQ=garbage!", std::nullopt},
      {"TQ==\n", std::nullopt},
      {"TQ== ", std::nullopt},
      {"TWE=\r\n", std::nullopt},
      {"TQ===", Bytes{'M'}},
      {"T", Bytes{}},
      {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
      {"-_", std::nullopt},
      {"TW Fu", std::nullopt},
      {"TWFu\n", std::nullopt},
  };
  // "TWE" without padding still gives "Ma". "T" alone leaves 6 bits, fewer than a byte, so the
  // result is empty.
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_base64(text), expected) << text;
}

TEST(Base64, what_the_encoder_writes_the_decoder_reads_back) {
  Bytes bytes;
  for (int length = 0; length <= 300; ++length) {
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes) << length << " bytes";
    // The length times 37 plus 11, truncated to a byte, varies the values so each length ends
    // differently.
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
  }
}

}  // namespace
}  // namespace tavoro::text

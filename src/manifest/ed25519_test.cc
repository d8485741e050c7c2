// The release key's PEM form and the signature check of this system's crypto library,
// against the test vectors of RFC 8032 and keys written by OpenSSL and Python.
#include "manifest/ed25519.h"

#include <gtest/gtest.h>

#include <vector>

#include "manifest/signing.h"

namespace tavoro::manifest {
namespace {

// Turns each pair of hex digits into one byte; an odd trailing digit is ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Wraps a base64 body in the block's lines with LF ends, the layout ed25519_public_key_pem writes.
std::string pem_of(std::string_view base64) {
  return "-----BEGIN PUBLIC KEY-----\n" + std::string(base64) + "\n-----END PUBLIC KEY-----\n";
}

// RFC 8032, 7.1, tests 1 and 2.
constexpr std::string_view test1_pem_body = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The 32 key bytes in hex; the first test compares them with the bytes read from test1_pem_body.
constexpr std::string_view test1_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view test1_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
constexpr std::string_view test2_pem_body = "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
constexpr std::string_view test2_signature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
    "0d291612bb0c00";

// The reader must accept the block amid other text and with CR LF ends, and must give one of its
// three error texts for each broken input.
TEST(Ed25519PublicKey, reads_the_pem_block_of_an_ed25519_key_and_nothing_else) {
  const auto key = read_ed25519_public_key(pem_of(test1_pem_body));
  ASSERT_TRUE(key) << key.error().text;
  const auto expected = from_hex(test1_key);
  EXPECT_TRUE(std::equal(key->bytes.begin(), key->bytes.end(), expected.begin(), expected.end()));

  // A null error means the text must read as test 1's key. The second case splits the body over
  // two lines, which the reader's whitespace stripping joins. The case with no end line gives "no
  // public key". A '*' in the body fails base64 decoding, and an empty body decodes to no DER
  // element, so both give "malformed public key".
  const std::pair<std::string, const char*> cases[] = {
      {"Release key of the shop\r\n" + pem_of(test1_pem_body) + "trailing text", nullptr},
      {"-----BEGIN PUBLIC KEY-----\r\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQH\r\nOg7hcvPapiMlrwIaaPcHURo=\r\n"
       "-----END PUBLIC KEY-----\r\n",
       nullptr},
      {"", "no public key"},
      {"not a key", "no public key"},
      {"-----BEGIN PUBLIC KEY-----\n" + std::string(test1_pem_body) + "\n", "no public key"},
      {pem_of("MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo*"), "malformed public key"},
      {pem_of("MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ=="), "malformed public key"},
      {pem_of("MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA"), "malformed public key"},
      {pem_of(""), "malformed public key"},
      // X25519, and Ed25519 with (forbidden) NULL parameters.
      {pem_of("MCowBQYDK2VuAyEAL+V9o0fNYkMVKNqsX7spBzD/9oSvxM/C7ZCZX1jLO3Q="), "not an Ed25519 key"},
      {pem_of("MCwwBwYDK2VwBQADIQDXWpgBgrEKt9VL/tPJZAc6DuFy89qmIyWvAhpo9wdRGg=="), "not an Ed25519 key"},
      {pem_of("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEVs/o5+uQbTjL3chynL4wXgUg2R9"
              "q9UU8I5mEovUf86QZ7kOBIjJwqnzD1omageEHWwHdBO6B+dFabmdT9POxg=="),
       "not an Ed25519 key"},
  };
  for (const auto& [pem, error] : cases) {
    const auto read = read_ed25519_public_key(pem);
    if (error == nullptr) {
      ASSERT_TRUE(read) << pem << ": " << read.error().text;
      EXPECT_EQ(read->bytes, key->bytes) << pem;
    } else {
      ASSERT_FALSE(read) << pem;
      EXPECT_EQ(read.error().text, error) << pem;
    }
  }
}

TEST(Ed25519PublicKey, is_written_as_the_crypto_library_writes_it) {
  // A key read and written again must equal its input byte for byte, both for the RFC key and for
  // a pair from generate_key_pair.
  EXPECT_EQ(ed25519_public_key_pem(read_ed25519_public_key(pem_of(test1_pem_body)).value()), pem_of(test1_pem_body));
  const auto generated = generate_key_pair().value();
  EXPECT_EQ(ed25519_public_key_pem(read_ed25519_public_key(generated.public_pem).value()), generated.public_pem);
}

TEST(VerifyEd25519, accepts_the_rfc_8032_signatures_and_refuses_every_change) {
  const auto key1 = read_ed25519_public_key(pem_of(test1_pem_body)).value();
  const auto key2 = read_ed25519_public_key(pem_of(test2_pem_body)).value();
  const auto signature1 = from_hex(test1_signature);
  const auto signature2 = from_hex(test2_signature);
  // Test 1 signs the empty message and test 2 the single byte 0x72.
  EXPECT_TRUE(verify_ed25519(key1, "", signature1));
  EXPECT_TRUE(verify_ed25519(key2, "\x72", signature2));

  // The wrong key, or a message other than the one signed, must fail the library's check.
  EXPECT_FALSE(verify_ed25519(key2, "", signature1)) << "other key";
  EXPECT_FALSE(verify_ed25519(key1, "\x72", signature1)) << "other message";
  EXPECT_FALSE(verify_ed25519(key2, "\x73", signature2)) << "changed message";
  // 63 bytes fail the size test before the crypto library is asked.
  EXPECT_FALSE(verify_ed25519(key1, "", std::span(signature1).first(63))) << "short signature";
  // Flipping the lowest bit of the first and last bytes of R and of S; these changes must all be
  // refused.
  for (const std::size_t byte : {0u, 31u, 32u, 63u}) {
    auto changed = signature1;
    changed[byte] ^= 1;
    EXPECT_FALSE(verify_ed25519(key1, "", changed)) << "byte " << byte;
  }
  // S + L verifies in the group's arithmetic; only the canonical S is a signature.
  const auto s_plus_order = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe"
      "24655141438e7a101b");
  // The range check must refuse this value on each backend; the next two lines show that the check
  // alone refuses it and passes the real signature.
  EXPECT_FALSE(verify_ed25519(key1, "", s_plus_order));
  EXPECT_FALSE(is_canonical_ed25519_signature(s_plus_order));
  EXPECT_TRUE(is_canonical_ed25519_signature(signature1));
}

}  // namespace
}  // namespace tavoro::manifest

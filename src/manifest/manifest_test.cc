/*
 * Checks the manifest reader, the canonical writer, the error log form, the acceptance rules and
 * the mark file through the functions of manifest.h. Parse tests start from one unsigned JSON
 * template, change it, then sign it with a key pair made once per process. A change made before
 * signing tests a field rule alone. A change made after signing tests the signature. Acceptance
 * tests build Manifest values directly, with a fixed build time and an optional mark. Mark file
 * tests run in a fresh temporary folder per test through the MarkFile fixture.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "common/base64.h"
#include "manifest/signing.h"
#include "tests/support/temp_folder.h"

namespace tavoro::manifest {
namespace {

using Json = nlohmann::json;

// The static local is made on the first call, so every signing and verification in one run uses
// the same pair; value() throws if generation fails.
const manifest::KeyPair& test_keys() {
  static const manifest::KeyPair keys = manifest::generate_key_pair().value();
  return keys;
}

// The template passes every field rule (the first parse test proves it). published_at carries a
// fraction and a +01:00 offset, so the tests can see whether the reader keeps the text as written.
Json unsigned_manifest() {
  return Json::parse(R"({
    "schema_version": 1,
    "channel": "stable",
    "version": "1.4.0",
    "min_supported": "0.5.0",
    "published_at": "2030-05-01T10:00:00.25+01:00",
    "notes_url": "https://updates.tavoro.example/notes/1.4.0",
    "windows": {
      "url": "https://updates.tavoro.example/Tavoro-POS-1.4.0-x64-setup.exe",
      "size": 1048576,
      "sha256": "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12"
    }
  })");
}

// The result is the template plus a top-level "signature" member; later tests replace or edit that
// member to check verification.
Json signed_json(const Json& manifest) { return manifest::sign_manifest(manifest, test_keys().private_pem).value(); }

std::string signed_text(const Json& manifest) { return signed_json(manifest).dump(); }

// Every parse test verifies against the public half of the same pair, so a rejection comes from
// the text and never from a key mismatch.
auto parse(std::string_view text) { return parse_manifest(text, test_keys().public_pem); }

TEST(ParseManifest, a_signed_manifest_gives_its_fields) {
  auto manifest = parse(signed_text(unsigned_manifest()));
  ASSERT_TRUE(manifest) << manifest.error().log_form();
  EXPECT_EQ(manifest->url, "https://updates.tavoro.example/Tavoro-POS-1.4.0-x64-setup.exe");
  EXPECT_EQ(manifest->sha256, "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12");
  EXPECT_EQ(manifest->notes_url, "https://updates.tavoro.example/notes/1.4.0");
  // The offset and the fraction come back as written and are not turned into UTC.
  EXPECT_EQ(to_rfc3339(manifest->published_at), "2030-05-01T10:00:00.25+01:00");
  EXPECT_EQ(to_string(manifest->version), "1.4.0");
  EXPECT_EQ(to_string(manifest->min_supported), "0.5.0");
  EXPECT_EQ(manifest->size, 1048576u);
}

TEST(ParseManifest, white_space_member_order_and_escapes_do_not_change_the_signed_bytes) {
  const Json signed_manifest = signed_json(unsigned_manifest());
  // The same members in another order, with CR LF, tabs, an escaped slash and an escaped letter in
  // channel. All of these vanish once the text is read into a JSON value, so the canonical bytes
  // and the signature still match.
  std::string reordered =
      "{\n  \"windows\" : {\"sha256\":\"ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12\",\n"
      "  \"size\": 1048576, \"url\": \"https:\\/\\/updates.tavoro.example/Tavoro-POS-1.4.0-x64-setup.exe\"},\r\n"
      "\t\"signature\": \"" +
      signed_manifest["signature"].get<std::string>() +
      "\",\n"
      "  \"notes_url\": \"https://updates.tavoro.example/notes/1.4.0\",\n"
      "  \"published_at\": \"2030-05-01T10:00:00.25+01:00\", \"min_supported\": \"0.5.0\",\n"
      "  \"version\": \"1.4.0\", \"channel\": \"\\u0073table\", \"schema_version\": 1 }\n";
  auto manifest = parse(reordered);
  ASSERT_TRUE(manifest) << manifest.error().log_form();
  // Pretty-printed output with four-space indentation must verify too.
  EXPECT_TRUE(parse(signed_manifest.dump(4)));
}

// Only further "=" may follow the padding: a signature pasted with its line break or a blank
// after it is refused like white space anywhere else.
TEST(ParseManifest, a_signature_verifies_with_or_without_its_padding_but_not_with_white_space) {
  Json manifest = signed_json(unsigned_manifest());
  const std::string signature = manifest["signature"];
  // A 64-byte Ed25519 signature is 88 base64 characters ending in "==". This guard makes sure that
  // cutting two characters removes only the padding.
  ASSERT_TRUE(signature.ends_with("=="));
  const std::string bare = signature.substr(0, signature.size() - 2);
  // Missing, partial or extra "=" padding is accepted. White space before, inside or after the
  // signature is refused as Signature, not as malformed.
  const std::pair<std::string, bool> cases[] = {{signature, true},
                                                {bare, true},
                                                {bare + "=", true},
                                                {signature + "=", true},
                                                {signature + "\n", false},
                                                {signature + " ", false},
                                                {signature + "\r\n", false},
                                                {bare + "\n", false},
                                                {bare + " ", false},
                                                {" " + signature, false},
                                                {signature.substr(0, 20) + "\n" + signature.substr(20), false}};
  for (const auto& [text, valid] : cases) {
    manifest["signature"] = text;
    // Only the signature member differs between cases; it is not part of the signed bytes, so only
    // its decoding decides the result.
    auto parsed = parse(manifest.dump());
    ASSERT_EQ(bool(parsed), valid) << text;
    if (!valid) {
      EXPECT_EQ(parsed.error().log_form(), "Signature") << text;
    }
  }
}

// Each change is made before signing, so the signature is valid and only the field rule decides.
// The exact log form pins both the error kind and the text.
TEST(ParseManifest, rejects_each_broken_field_with_its_own_reason) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;  // applied before signing
    const char* log_form;
  };
  // Notable cases: 1.0 is refused even though it equals 1. 2^63 does not fit a signed 64-bit
  // integer and so is "not an integer" rather than a wrong schema. A non-object windows reports
  // "missing url". Upper-case "HTTPS" is refused, so the scheme check is case-sensitive. A size of
  // 0, negative or 1.0 all give the same "size" text.
  const Case cases[] = {
      {"no schema_version", [](Json& m) { m.erase("schema_version"); }, R"(Malformed("missing schema_version"))"},
      {"fractional schema", [](Json& m) { m["schema_version"] = 1.0; },
       R"(Malformed("schema_version not an integer"))"},
      {"string schema", [](Json& m) { m["schema_version"] = "1"; }, R"(Malformed("schema_version not an integer"))"},
      {"huge schema", [](Json& m) { m["schema_version"] = 9223372036854775808ull; },
       R"(Malformed("schema_version not an integer"))"},
      {"schema 2", [](Json& m) { m["schema_version"] = 2; }, "Schema"},
      {"schema -1", [](Json& m) { m["schema_version"] = -1; }, "Schema"},
      {"no channel", [](Json& m) { m.erase("channel"); }, R"(Malformed("missing channel"))"},
      {"numeric channel", [](Json& m) { m["channel"] = 5; }, R"(Malformed("channel not a string"))"},
      {"Stable channel", [](Json& m) { m["channel"] = "Stable"; }, "Channel"},
      {"no version", [](Json& m) { m.erase("version"); }, R"(Malformed("missing version"))"},
      {"array version", [](Json& m) { m["version"] = Json::array(); }, R"(Malformed("version not a string"))"},
      {"no min_supported", [](Json& m) { m.erase("min_supported"); }, R"(Malformed("missing min_supported"))"},
      {"no published_at", [](Json& m) { m.erase("published_at"); }, R"(Malformed("missing published_at"))"},
      {"no notes_url", [](Json& m) { m.erase("notes_url"); }, R"(Malformed("missing notes_url"))"},
      {"null notes_url", [](Json& m) { m["notes_url"] = nullptr; }, R"(Malformed("notes_url not a string"))"},
      {"no windows", [](Json& m) { m.erase("windows"); }, R"(Malformed("missing windows"))"},
      {"string windows", [](Json& m) { m["windows"] = "x"; }, R"(Malformed("missing url"))"},
      {"no url", [](Json& m) { m["windows"].erase("url"); }, R"(Malformed("missing url"))"},
      {"numeric url", [](Json& m) { m["windows"]["url"] = 5; }, R"(Malformed("url not a string"))"},
      {"HTTPS url", [](Json& m) { m["windows"]["url"] = "HTTPS://updates.tavoro.example/x.exe"; }, "Http"},
      {"http url", [](Json& m) { m["windows"]["url"] = "http://updates.tavoro.example/x.exe"; }, "Http"},
      {"short url", [](Json& m) { m["windows"]["url"] = "https:/"; }, "Http"},
      {"no size", [](Json& m) { m["windows"].erase("size"); }, R"(Malformed("missing size"))"},
      {"zero size", [](Json& m) { m["windows"]["size"] = 0; }, R"(Malformed("size"))"},
      {"fractional size", [](Json& m) { m["windows"]["size"] = 1.0; }, R"(Malformed("size"))"},
      {"string size", [](Json& m) { m["windows"]["size"] = "100"; }, R"(Malformed("size"))"},
      {"negative size", [](Json& m) { m["windows"]["size"] = -1; }, R"(Malformed("size"))"},
      {"no sha256", [](Json& m) { m["windows"].erase("sha256"); }, R"(Malformed("missing sha256"))"},
      {"short sha256", [](Json& m) { m["windows"]["sha256"] = std::string(63, 'a'); }, R"(Malformed("sha256"))"},
      {"non-hex sha256", [](Json& m) { m["windows"]["sha256"] = std::string(63, 'a') + "g"; },
       R"(Malformed("sha256"))"},
      {"bool sha256", [](Json& m) { m["windows"]["sha256"] = true; }, R"(Malformed("sha256 not a string"))"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one case's change never leaks into the next.
    Json manifest = unsigned_manifest();
    c.change(manifest);
    auto parsed = parse(signed_text(manifest));
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().log_form(), c.log_form) << c.name;
  }
}

// For fields read by the version and date readers, the error text is the key, ": ", then the
// reader's own message. Only the prefix, and that something follows it, is checked, so the
// readers' wording may change.
TEST(ParseManifest, reader_messages_are_prefixed_with_the_key) {
  const std::pair<const char*, const char*> cases[] = {
      {"version", "version: "}, {"min_supported", "min_supported: "}, {"published_at", "published_at: "}};
  for (const auto& [key, prefix] : cases) {
    Json manifest = unsigned_manifest();
    manifest[key] = "v1";
    auto parsed = parse(signed_text(manifest));
    ASSERT_FALSE(parsed) << key;
    EXPECT_EQ(parsed.error().kind, ManifestError::Kind::malformed);
    EXPECT_TRUE(parsed.error().text.starts_with(prefix)) << parsed.error().text;
    EXPECT_GT(parsed.error().text.size(), std::string_view(prefix).size()) << key;
  }
}

// Truncated text carries the JSON library's parse error text. An array or a string is valid JSON
// but not an object.
TEST(ParseManifest, text_that_is_not_a_json_object_is_malformed) {
  auto broken = parse("{\"schema_version\": 1,");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ManifestError::Kind::malformed);
  EXPECT_TRUE(broken.error().text.starts_with("[json.exception.parse_error")) << broken.error().text;
  EXPECT_EQ(parse("[1]").error().log_form(), R"(Malformed("not an object"))");
  EXPECT_EQ(parse("\"x\"").error().log_form(), R"(Malformed("not an object"))");
}

// The nesting message wins even though channel, version and the rest are missing, so the depth
// check runs before any field rule.
TEST(ParseManifest, a_manifest_nested_deeper_than_the_json_limit_is_malformed_before_it_is_read) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto refused = parse(R"({"schema_version": 1, "notes": )" + deep + "}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().log_form(), R"(Malformed("nested deeper than 64 levels"))");
}

// Field rules run before verification. A zero size on a signed manifest is Malformed("size"), not
// Signature, and a missing or non-string signature is malformed. A string that fails to decode or
// verify, including one using the URL-safe alphabet, is Signature.
TEST(ParseManifest, field_errors_win_over_a_forged_signature) {
  Json manifest = signed_json(unsigned_manifest());
  manifest["windows"]["size"] = 0;
  EXPECT_EQ(parse(manifest.dump()).error().log_form(), R"(Malformed("size"))");
  manifest = signed_json(unsigned_manifest());
  manifest.erase("signature");
  EXPECT_EQ(parse(manifest.dump()).error().log_form(), R"(Malformed("missing signature"))");
  manifest["signature"] = 7;
  EXPECT_EQ(parse(manifest.dump()).error().log_form(), R"(Malformed("signature not a string"))");
  manifest["signature"] = "AAAA";
  EXPECT_EQ(parse(manifest.dump()).error().log_form(), "Signature");
  manifest["signature"] = "A-_A";
  EXPECT_EQ(parse(manifest.dump()).error().log_form(), "Signature");
}

TEST(ParseManifest, the_release_key_must_be_an_ed25519_public_key) {
  const std::string text = signed_text(unsigned_manifest());
  // The key is read only after the field rules pass; a text that is not PEM gives a malformed
  // error prefixed "release key: ".
  auto garbage = parse_manifest(text, "not a key");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().text.starts_with("release key: ")) << garbage.error().text;
  constexpr std::string_view ec_key =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEVs/o5+uQbTjL3chynL4wXgUg2R9\n"
      "q9UU8I5mEovUf86QZ7kOBIjJwqnzD1omageEHWwHdBO6B+dFabmdT9POxg==\n"
      "-----END PUBLIC KEY-----\n";
  // A PEM public key of another algorithm reads as a key but is refused by type.
  EXPECT_EQ(parse_manifest(text, ec_key).error().log_form(), R"(Malformed("release key: not an Ed25519 key"))");
  const auto other_keys = manifest::generate_key_pair().value();
  // A valid Ed25519 key that did not sign the text reaches the signature check and fails there.
  EXPECT_EQ(parse_manifest(text, other_keys.public_pem).error().log_form(), "Signature");
  std::string crlf;
  for (const char c : test_keys().public_pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The LF form is 113 bytes: a 27-byte header line, 60 base64 characters plus a newline, and a
  // 25-byte footer line. Three line breaks gain a CR each, giving 116, which proves every line
  // break was converted.
  EXPECT_EQ(crlf.size(), 116u);
  EXPECT_TRUE(parse_manifest(text, crlf));
}

// The signed manifest carries a "signature" inside windows and an extra nested member. The changes
// show that only the top-level signature is left out of the signed bytes and that every value,
// including its type and text, is covered.
TEST(ParseManifest, any_change_addition_or_removal_breaks_the_signature) {
  const Json base = unsigned_manifest();
  Json with_inner_signature = base;
  with_inner_signature["windows"]["signature"] = "inner";
  with_inner_signature["extra"] = {{"nested", {1, 2.5, "x"}}};
  const Json signed_manifest = signed_json(with_inner_signature);
  ASSERT_TRUE(parse(signed_manifest.dump()));

  // Notable changes: 1 becoming 1.0 changes the canonical text, since integers and floats are
  // written differently. Upper-case sha256 breaks it, so hex case is signed as written. The last
  // change keeps the same instant but changes the text, and the text is what is signed.
  const std::function<void(Json&)> changes[] = {
      [](Json& m) { m["windows"].erase("signature"); },
      [](Json& m) { m["windows"]["signature"] = "outer"; },
      [](Json& m) { m["windows"]["extra"] = 1; },
      [](Json& m) { m["added"] = nullptr; },
      [](Json& m) { m["extra"]["nested"][1] = 2.5000001; },
      [](Json& m) { m["extra"]["nested"].push_back(0); },
      [](Json& m) { m["extra"].erase("nested"); },
      [](Json& m) { m["extra"]["nested"][0] = 1.0; },
      [](Json& m) { m["notes_url"] = "https://updates.tavoro.example/notes/1.4.1"; },
      [](Json& m) { m["windows"]["sha256"] = std::string(64, 'A'); },
      [](Json& m) { m["windows"]["size"] = 1048577; },
      [](Json& m) { m["published_at"] = "2030-05-01T09:00:00.25Z"; },  // same instant, other text
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    Json forged = signed_manifest;
    changes[i](forged);
    auto parsed = parse(forged.dump());
    ASSERT_FALSE(parsed) << i;
    EXPECT_EQ(parsed.error().log_form(), "Signature") << i;
  }
}

// The only changes that still verify leave both the signed bytes and the signature's bytes
// as they were (base64 padding and dropped trailing bits): no content can be forged.
TEST(ParseManifest, no_single_bit_flip_forges_a_manifest) {
  Json manifest = unsigned_manifest();
  // A non-ASCII string puts multi-byte UTF-8 into the text, so some flips land inside such
  // sequences too.
  manifest["windows"]["signature"] = "inner é";
  const Json signed_manifest = signed_json(manifest);
  const std::string text = signed_manifest.dump();
  const std::string signed_bytes = canonical_unsigned_bytes(signed_manifest);
  const auto signature = text::decode_base64(signed_manifest["signature"].get<std::string>()).value();
  // Flips every bit of the serialized text, one parse per bit. Most flips break the JSON or the
  // signature; any that still parse are checked below.
  for (std::size_t byte = 0; byte < text.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string forged = text;
      forged[byte] = static_cast<char>(forged[byte] ^ (1 << bit));
      if (!parse(forged)) continue;
      const Json document = Json::parse(forged);
      EXPECT_EQ(canonical_unsigned_bytes(document), signed_bytes) << byte << ":" << bit;
      EXPECT_EQ(text::decode_base64(document["signature"].get<std::string>()).value(), signature) << byte << ":" << bit;
    }
  }
}

TEST(CanonicalBytes, follows_the_writing_rules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":2,"ab":3,"B":4,"é":5,"":6})", R"({"":6,"B":4,"a":2,"ab":3,"b":1,"é":5})"},
      {R"({ "a" : [ 1 , { } , [ ] , null , true , false ] })", R"({"a":[1,{},[],null,true,false]})"},
      {R"("\u0041\/\b\t\n\f\r\u0001\u001f\u007f\"\\é\u00e9")", "\"A/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\\"\\\\éé\""},
      {"[100.0, 1e2, 1E21, 1.5e-7, 0.5, -0.0, 0.0, 1e-5, 1e-6, 1e16, 1e15, 123.456, -2.5e-300]",
       "[100.0,100.0,1e21,1.5e-7,0.5,-0.0,0.0,0.00001,1e-6,1e16,1000000000000000.0,123.456,-2.5e-300]"},
      {"[0, -0, -1, 18446744073709551615, -9223372036854775808, 18446744073709551616]",
       "[0,0,-1,18446744073709551615,-9223372036854775808,1.8446744073709552e19]"},
      {"[0.1, 1.7976931348623157e308, 5e-324, 1234567890123456789012.5]",
       "[0.1,1.7976931348623157e308,5e-324,1.2345678901234568e21]"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(canonical_bytes(Json::parse(input)), expected) << input;
  }
}

TEST(CanonicalBytes, survive_deep_nesting) {
  // The writer takes any JSON value, not only manifests under the reader's 64-level cap, so it
  // must handle 100000 levels. Bracket pairs with no spaces are already canonical, so the output
  // equals the input.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(canonical_bytes(Json::parse(deep)), deep);
}

TEST(ManifestError, log_form_names_the_variant_and_quotes_the_text) {
  using Kind = ManifestError::Kind;
  EXPECT_EQ((ManifestError{Kind::schema, {}}).log_form(), "Schema");
  EXPECT_EQ((ManifestError{Kind::channel, {}}).log_form(), "Channel");
  EXPECT_EQ((ManifestError{Kind::http, {}}).log_form(), "Http");
  EXPECT_EQ((ManifestError{Kind::signature, {}}).log_form(), "Signature");
  EXPECT_EQ((ManifestError{Kind::malformed, "missing url"}).log_form(), R"(Malformed("missing url"))");
  // Quotes, backslashes, newlines and tabs in the text come out as JSON-style escapes inside the
  // quotes.
  EXPECT_EQ((ManifestError{Kind::malformed, "a \"b\" \\ c\nd\te"}).log_form(), R"(Malformed("a \"b\" \\ c\nd\te"))");
}

// Builds a Manifest without parsing or signing. url, sha256 and size are fixed so the test can
// compare the offer's copies against them.
Manifest manifest_of(const char* version, const char* min_supported, const char* published_at) {
  Manifest manifest;
  manifest.version = parse_semver(version).value();
  manifest.min_supported = parse_semver(min_supported).value();
  manifest.published_at = parse_rfc3339(published_at).value();
  manifest.url = "https://updates.tavoro.example/x.exe";
  manifest.sha256 = std::string(64, 'A');
  manifest.size = 42;
  return manifest;
}

// Build time is 2030-01-01T00:00:00Z in Unix seconds and the installed version is 0.5.9. "older
// and before the build" fails both rules but reports the version, so the version rule runs first.
TEST(AcceptManifest, applies_its_rules_in_order) {
  const std::int64_t build_time = to_instant(parse_rfc3339("2030-01-01T00:00:00Z").value()).unix_seconds;
  const auto installed = parse_semver("0.5.9").value();
  // The mark's version is left as a default SemVer; only its published_at takes part in these
  // cases.
  const auto mark_at = [](const char* when) { return std::optional<Mark>(Mark{parse_rfc3339(when).value(), {}}); };
  struct Case {
    const char* name;
    Manifest manifest;
    std::optional<Mark> mark;
    std::variant<bool, const char*> expected;  // dismissible, or the skip reason
  };
  // Build metadata makes 0.5.9+1 newer than 0.5.9 (see compare_versions). Being 1 ms before the
  // build counts as before it. Times are compared as instants, so equal instants in other offsets
  // pass both the build and the mark rule, while one nanosecond before the mark fails. A
  // pre-release min_supported ranks below 0.5.9, so the offer stays dismissible.
  const Case cases[] = {
      {"equal version", manifest_of("0.5.9", "0.1.0", "2030-02-01T00:00:00Z"), std::nullopt,
       "0.5.9 is not newer than 0.5.9"},
      {"older version", manifest_of("0.5.8+b1", "0.1.0", "2030-02-01T00:00:00Z"), std::nullopt,
       "0.5.8+b1 is not newer than 0.5.9"},
      {"older and before the build", manifest_of("0.5.0", "0.1.0", "2000-01-01T00:00:00Z"), std::nullopt,
       "0.5.0 is not newer than 0.5.9"},
      {"build metadata is newer", manifest_of("0.5.9+1", "0.1.0", "2030-02-01T00:00:00Z"), std::nullopt, true},
      {"one second before the build", manifest_of("1.0.0", "0.1.0", "2029-12-31T23:59:59.999Z"), std::nullopt,
       "published before this build"},
      {"at the build time", manifest_of("1.0.0", "0.1.0", "2030-01-01T01:00:00+01:00"), std::nullopt, true},
      {"older than the mark", manifest_of("1.0.0", "0.1.0", "2030-02-01T00:00:00Z"),
       mark_at("2030-02-01T00:00:00.000000001Z"), "older than the high-water mark"},
      {"the mark's instant in another offset", manifest_of("1.0.0", "0.1.0", "2030-02-01T10:00:00+01:00"),
       mark_at("2030-02-01T09:00:00Z"), true},
      {"newer than the mark", manifest_of("1.0.0", "0.1.0", "2030-02-02T00:00:00Z"), mark_at("2030-02-01T00:00:00Z"),
       true},
      {"min_supported newer than installed", manifest_of("1.0.0", "0.6.0", "2030-02-01T00:00:00Z"), std::nullopt,
       false},
      {"min_supported equal to installed", manifest_of("1.0.0", "0.5.9", "2030-02-01T00:00:00Z"), std::nullopt, true},
      {"min_supported a pre-release of installed", manifest_of("1.0.0", "0.5.9-rc.1", "2030-02-01T00:00:00Z"),
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto offer = accept_manifest(c.manifest, installed, build_time, c.mark);
    // A string expectation is the exact skip reason; a bool is the expected dismissible flag of an
    // offer that must exist.
    if (const auto* reason = std::get_if<const char*>(&c.expected)) {
      ASSERT_FALSE(offer) << c.name;
      EXPECT_EQ(offer.error(), *reason) << c.name;
    } else {
      ASSERT_TRUE(offer) << c.name << ": " << offer.error();
      EXPECT_EQ(offer->dismissible, std::get<bool>(c.expected)) << c.name;
      EXPECT_EQ(offer->version, to_string(c.manifest.version));
      EXPECT_EQ(offer->sha256, c.manifest.sha256);
      EXPECT_EQ(offer->size, 42u);
      EXPECT_EQ(offer->url, c.manifest.url);
    }
  }
}

// m_temp is declared before m_folder, so it is built first; m_folder reads its path during
// construction and would see an unbuilt folder if the two were swapped. write uses binary mode, so
// the bytes reach the file unchanged.
class MarkFile : public ::testing::Test {
 protected:
  std::filesystem::path mark() const { return m_folder / "manifest-seen.json"; }
  void write(std::string_view bytes) const { std::ofstream(mark(), std::ios::binary) << bytes; }
  std::string read() const { return testing::read_file(mark()); }
  testing::TempFolder m_temp;
  const std::filesystem::path m_folder = m_temp.path();
};

// Extra members, surrounding white space, any key order and a trailing newline are accepted. The
// time is kept as written, offset and fraction included.
TEST_F(MarkFile, reads_an_object_or_a_two_element_array) {
  const std::pair<const char*, const char*> readable[] = {
      {R"({"published_at":"2030-02-01T10:00:00.5+01:00","version":"1.4.0"})", "2030-02-01T10:00:00.5+01:00"},
      {R"( {"version":"1.4.0+b", "other":[1], "published_at":"2030-02-01T09:00:00Z"} )", "2030-02-01T09:00:00Z"},
      {"[\"2030-02-01T09:00:00Z\", \"1.4.0\"]\n", "2030-02-01T09:00:00Z"},
  };
  for (const auto& [text, when] : readable) {
    write(text);
    const auto loaded = load_mark(mark());
    ASSERT_TRUE(loaded) << text;
    EXPECT_EQ(to_rfc3339(loaded->published_at), when);
  }
}

// The file is missing at first. Then each text fails one way: empty, missing key, date without
// time, bad version, non-string time, wrong array length, trailing text, a bare string, or a
// deeply nested extra member with valid fields. Last, a directory sits at the path.
TEST_F(MarkFile, every_problem_reads_as_no_mark) {
  EXPECT_FALSE(load_mark(mark()));
  for (const char* text :
       {"", "{}", "not json", R"({"published_at":"2030-02-01T09:00:00Z"})",
        R"({"published_at":"2030-02-01","version":"1.4.0"})",
        R"({"published_at":"2030-02-01T09:00:00Z","version":"v1"})", R"({"published_at":1,"version":"1.4.0"})",
        R"(["2030-02-01T09:00:00Z"])", R"(["2030-02-01T09:00:00Z","1.4.0","x"])",
        R"({"published_at":"2030-02-01T09:00:00Z","version":"1.4.0"} x)", "\"1.4.0\"",
        R"({"published_at":"2030-02-01T09:00:00Z","version":"1.4.0","x":)" "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
        "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}"}) {
    write(text);
    EXPECT_FALSE(load_mark(mark())) << text;
  }
  std::filesystem::remove(mark());
  std::filesystem::create_directory(mark());
  EXPECT_FALSE(load_mark(mark()));
}

// The limit is 64 * 1024 = 65536 bytes: padding valid text with spaces to exactly 65536 still
// reads, while 65536 spaces after it does not. The padding is white space, so only the size
// decides.
TEST_F(MarkFile, a_file_over_64_kib_reads_as_no_mark) {
  const std::string valid = R"({"published_at":"2030-02-01T09:00:00Z","version":"1.4.0"})";
  write(valid + std::string(64 * 1024 - valid.size(), ' '));
  EXPECT_TRUE(load_mark(mark())) << "64 KiB is still read";
  write(valid + std::string(64 * 1024, ' '));
  EXPECT_FALSE(load_mark(mark()));
}

TEST_F(MarkFile, is_written_compactly_through_its_temporary_sibling) {
  // The published_at fraction ".120000000" is written back as ".12", trailing zeros dropped.
  Manifest manifest = manifest_of("1.4.0-rc.1+b.7", "0.1.0", "2030-02-01T10:00:00.120000000+01:00");
  write("old");
  ASSERT_TRUE(save_mark(mark(), manifest));
  // The old content "old" is fully replaced, and the keys are written published_at first, then
  // version.
  EXPECT_EQ(read(), R"({"published_at":"2030-02-01T10:00:00.12+01:00","version":"1.4.0-rc.1+b.7"})");
  EXPECT_FALSE(std::filesystem::exists(m_folder / "manifest-seen.tmp"));
  const auto loaded = load_mark(mark());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->published_at, manifest.published_at);
  EXPECT_EQ(loaded->version, manifest.version);

  // A "-00:00" offset is written as "Z".
  manifest.published_at = parse_rfc3339("2030-02-01T09:00:00-00:00").value();
  ASSERT_TRUE(save_mark(mark(), manifest));
  EXPECT_EQ(read(), R"({"published_at":"2030-02-01T09:00:00Z","version":"1.4.0-rc.1+b.7"})");
}

TEST_F(MarkFile, a_failed_write_is_reported) {
  // The parent folder does not exist, so the write fails at its first step, creating the temporary
  // sibling. The reported path is that of the .tmp file, not the mark file.
  const auto missing = m_folder / "gone" / "manifest-seen.json";
  auto saved = save_mark(missing, manifest_of("1.4.0", "0.1.0", "2030-02-01T09:00:00Z"));
  ASSERT_FALSE(saved);
  // The system's reason follows the path (manifest_linux_test.cc has the exact Linux text).
  const std::string path_part = (m_folder / "gone" / "manifest-seen.tmp").string() + ": ";
  EXPECT_TRUE(saved.error().text.starts_with(path_part)) << saved.error().text;
  EXPECT_GT(saved.error().text.size(), path_part.size());
}

}  // namespace
}  // namespace tavoro::manifest

/*
 * Checks read_json against a nesting limit. Texts nested up to 64 levels must parse to the same
 * value nlohmann's own parser builds. Deeper texts and malformed texts must be refused with an
 * exact ReadError text, and with too_deep set only for the depth refusal. A second test reads into
 * ordered_json, which must keep the members' order, and passes a tighter limit of its own.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavoro::json {
namespace {

// depth '[' then depth ']': depth 2 gives "[[]]", so depth is the number of nested arrays.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// depth 2 gives {"a":{"a":1}}: depth objects, with the number 1 in the innermost.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(ReadJson, texts_within_the_depth_limit_read_and_deeper_or_broken_ones_are_refused_with_their_reason) {
  const std::string too_deep = "nested deeper than 64 levels";
  struct Case {
    std::string text;
    std::optional<std::string> refusal;  // nothing: the text reads
  };
  const Case cases[] = {
      {R"({"mode": "network", "port": 5432, "list": [1, [2, {"b": null}]]})", std::nullopt},
      {" 7 ", std::nullopt},
      {nested_arrays(64), std::nullopt},
      {nested_objects(64), std::nullopt},
      {nested_arrays(65), too_deep},
      {nested_objects(65), too_deep},
      // The page's attack: a million levels, refused without building or walking them.
      {nested_arrays(1'000'000), too_deep},
      {std::string(1'000'000, '['), too_deep},
      {R"({"a": [1, 2)", "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing "
                         "array - unexpected end of input; expected ']'"},
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
      {"{} x", "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
               "invalid literal; last read: '{} x'; expected end of input"},
  };
  for (const auto& c : cases) {
    const auto read = read_json(c.text);
    // Only the first 40 characters label a failure, so a million-bracket case does not flood the
    // output.
    const std::string shown = c.text.substr(0, 40);
    if (!c.refusal) {
      ASSERT_TRUE(read) << shown << ": " << read.error().text;
      EXPECT_EQ(*read, nlohmann::json::parse(c.text)) << shown;
      continue;
    }
    ASSERT_FALSE(read) << shown;
    EXPECT_EQ(read.error().text, *c.refusal) << shown;
    // A syntax error must report too_deep false; only the depth message may set it.
    EXPECT_EQ(read.error().too_deep, *c.refusal == too_deep) << shown;
  }
}

TEST(ReadJson, the_ordered_form_keeps_the_members_order_and_a_caller_may_choose_a_tighter_limit) {
  const auto ordered = read_json<nlohmann::ordered_json>(R"({"z": 1, "a": [2]})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":[2]})");
  // Limit 2 admits two nested arrays, so "[[1]]" reads and "[[[1]]]" is refused.
  EXPECT_TRUE(read_json("[[1]]", 2));
  const auto refused = read_json("[[[1]]]", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ReadError{"nested deeper than 2 levels", true}));
}

}  // namespace
}  // namespace tavoro::json

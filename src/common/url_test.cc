// URL references: RFC 3986's resolution examples, escapes kept as written, validity, scheme
// and host, origins.
#include "common/url.h"

#include <gtest/gtest.h>

namespace tavoro::url {
namespace {

struct ResolveCase {
  std::string_view reference;
  std::string_view expected;
};

TEST(Url, resolution_follows_the_normal_and_abnormal_examples_of_rfc_3986) {
  const std::string_view base = "http://a/b/c/d;p?q";
  const ResolveCase cases[] = {
      // Section 5.4.1, normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Section 5.4.2, abnormal examples (strict parser: "http:g" keeps its scheme).
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(base, c.reference);
    ASSERT_TRUE(resolved) << c.reference << ": " << resolved.error().text;
    EXPECT_EQ(*resolved, c.expected) << c.reference;
  }
}

TEST(Url, resolution_keeps_every_escape_as_written) {
  const ResolveCase cases[] = {
      // Unreserved characters escaped stay escaped; case of the hex digits is kept.
      {"error.html?why=%41%62%7e%7E&detail=%2D%2E", "tavoro://pages.invalid/error.html?why=%41%62%7e%7E&detail=%2D%2E"},
      // Reserved characters escaped stay escaped, also in the path.
      {"error.html?why=%26%3D%23%3F%2F&detail=%25", "tavoro://pages.invalid/error.html?why=%26%3D%23%3F%2F&detail=%25"},
      {"a%2Fb/%2e%2E/c", "tavoro://pages.invalid/a%2Fb/%2e%2E/c"},
      // UTF-8 bytes escaped one by one.
      {"offline.html?host=%C3%A9&port=5432&detail=",
       "tavoro://pages.invalid/offline.html?host=%C3%A9&port=5432&detail="},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve("tavoro://pages.invalid/index.html", c.reference).value(), c.expected);
  EXPECT_EQ(resolve("http://pages.invalid/sub/index.html?x=1", "offline.html?host=%64").value(),
            "http://pages.invalid/sub/offline.html?host=%64");
}

TEST(Url, resolution_fails_without_a_base_scheme_or_with_an_invalid_result) {
  EXPECT_EQ(resolve("index.html", "error.html").error().text, "the base URL has no scheme");
  EXPECT_EQ(resolve("not a url", "error.html").error().text, "the base URL has no scheme");
  EXPECT_EQ(resolve("tavoro://pages.invalid/", "error.html?why=a b").error().text,
            "the URL contains a character that must be escaped");
}

TEST(Url, split_and_join_give_back_the_text) {
  const std::pair<std::string_view, Reference> cases[] = {
      {"http://a/b?c#d", Reference{"http", "a", "/b", "c", "d"}},
      {"http://a?", Reference{"http", "a", "", "", std::nullopt}},
      {"about:blank", Reference{"about", std::nullopt, "blank", std::nullopt, std::nullopt}},
      {"//h/p", Reference{std::nullopt, "h", "/p", std::nullopt, std::nullopt}},
      {"a/b:c", Reference{std::nullopt, std::nullopt, "a/b:c", std::nullopt, std::nullopt}},
      {"", Reference{}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(split(text), expected) << text;
    EXPECT_EQ(join(split(text)), text);
  }
}

TEST(Url, check_absolute_names_what_is_wrong) {
  for (const char* valid : {"http://127.0.0.1:49731/launch/?s=0a1b", "tavoro://pages.invalid/index.html", "g:h",
                            "http://[::1]:80/", "mailto:shop@example.com", "http://a:/"}) {
    EXPECT_TRUE(check_absolute(valid)) << valid;
  }
  const std::pair<const char*, const char*> invalid[] = {
      {"/relative", "the URL has no scheme"},
      {"1http://a/", "the URL's scheme is not well-formed"},
      {"http://a/b c", "the URL contains a character that must be escaped"},
      {"http://a/\xC3\xA9", "the URL contains a character that must be escaped"},
      {"http://a/\n", "the URL contains a character that must be escaped"},
      {"http://a/%4", "the URL contains an incomplete %-escape"},
      {"http://a/%zz", "the URL contains an incomplete %-escape"},
      {"http://a:99999/", "the URL's port is not a number up to 65535"},
      {"http://a:8o/", "the URL's port is not a number up to 65535"},
      {"http://[::1/", "the URL's host is not well-formed"},
  };
  for (const auto& [text, error] : invalid) EXPECT_EQ(check_absolute(text).error().text, error) << text;
}

struct SchemeHostCase {
  std::string_view url;
  std::string_view scheme;
  std::string_view host;
  bool hierarchical;
};

TEST(Url, scheme_and_host_are_lower_cased_without_user_or_port) {
  const SchemeHostCase cases[] = {
      {"HTTP://User@EXAMPLE.com:8080/x", "http", "example.com", true},
      {"https://127.0.0.1", "https", "127.0.0.1", true},
      {"http://[::1]:49731/", "http", "[::1]", true},
      {"tavoro://pages.invalid/index.html", "tavoro", "pages.invalid", true},
      {"file:///etc/passwd", "file", "", true},
      {"about:blank", "about", "", false},
      {"data:text/html,x", "data", "", false},
      {"mailto:a@b", "mailto", "", false},
      {"1bad://host/", "", "", false},
      {"no scheme", "", "", false},
  };
  for (const auto& c : cases) {
    const SchemeAndHost parts = scheme_and_host(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.hierarchical, c.hierarchical) << c.url;
  }
}

TEST(Url, an_origin_is_scheme_host_and_port_and_nothing_more) {
  auto origin = parse_origin("http://127.0.0.1:49731");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->scheme, "http");
  EXPECT_EQ(origin->host, "127.0.0.1");
  EXPECT_EQ(origin->port, 49731);
  EXPECT_EQ(parse_origin("tavoro://pages.invalid")->port, std::nullopt);
  for (const char* text : {"http://127.0.0.1:", "http://127.0.0.1:65536", "http://127.0.0.1:80/", "http://u@127.0.0.1",
                           "http://127.0.0.1?x", "http://127.0.0.1#x", "http://", "null", "", "http:127.0.0.1"}) {
    EXPECT_FALSE(parse_origin(text)) << text;
  }
}

TEST(Url, a_documents_origin_is_taken_from_its_address_and_an_address_without_a_host_has_the_null_origin) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:49731/pos/?s=1#top", "http://127.0.0.1:49731"},
      {"tavoro://pages.invalid/error.html", "tavoro://pages.invalid"},
      {"HTTP://PAGES.INVALID/x", "http://pages.invalid"},
      {"http://user:password@127.0.0.1:8000/", "http://127.0.0.1:8000"},
      {"http://127.0.0.1:/x", "http://127.0.0.1"},
      {"http://[::1]:8000/", "http://[::1]:8000"},
      {"about:blank", "null"},
      {"data:text/html,<p>hi</p>", "null"},
      {"http:///x", "null"},
      {"http://[::1/", "null"},
      {"", "null"},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(origin_of(address), origin) << address;
}

}  // namespace
}  // namespace tavoro::url

// The one rule for the shell's own pages: what counts as one, the form the web view loads it in,
// and what the page servers answer for it.
#include "window/local_pages.h"

#include <gtest/gtest.h>

#include "pages/pages.h"

namespace tavoro::window {
namespace {

// Each row goes through all four functions, so the rule, the rewrite, the path lookup and the
// served status cannot drift apart.
TEST(LocalPages, one_rule_tells_the_shells_own_pages_from_other_servers) {
  struct Case {
    std::string_view url;
    bool local;
    std::string_view loadable;  // as the web view loads it
    // Served means pages::find knows the path, which must match a 200 from answer_local_page.
    bool served;                // the page server answers a page (else 404)
  };
  const Case cases[] = {
      {"tavoro://pages.invalid/index.html", true, "tavoro://pages.invalid/index.html", true},
      {"tavoro://pages.invalid/restarting.html?attempt=1", true, "tavoro://pages.invalid/restarting.html?attempt=1",
       true},
      {"http://pages.invalid/index.html", true, "tavoro://pages.invalid/index.html", true},
      {"https://pages.invalid/error.html?why=%41#top", true, "tavoro://pages.invalid/error.html?why=%41#top", true},
      {"HTTP://PAGES.INVALID/offline.html", true, "tavoro://pages.invalid/offline.html", true},
      {"TAVORO://Pages.Invalid/offline.html", true, "TAVORO://Pages.Invalid/offline.html", true},
      {"http://pages.invalid", true, "tavoro://pages.invalid", false},
      {"http://pages.invalid?x", true, "tavoro://pages.invalid?x", false},
      {"tavoro://pages.invalid/missing.html", true, "tavoro://pages.invalid/missing.html", false},
      // A port or a user names another server, whatever the host.
      {"http://pages.invalid:8080/x", false, "http://pages.invalid:8080/x", false},
      {"tavoro://pages.invalid:8080/index.html", false, "tavoro://pages.invalid:8080/index.html", false},
      {"http://user@pages.invalid/x", false, "http://user@pages.invalid/x", false},
      {"http://pages.invalid@example.com/", false, "http://pages.invalid@example.com/", false},
      // Other hosts and schemes.
      {"tavoro://other.invalid/index.html", false, "tavoro://other.invalid/index.html", false},
      {"http://pages.invalid.example.com/", false, "http://pages.invalid.example.com/", false},
      {"ftp://pages.invalid/index.html", false, "ftp://pages.invalid/index.html", false},
      {"tavoro-bridge://pages.invalid/index.html", false, "tavoro-bridge://pages.invalid/index.html", false},
      {"http://127.0.0.1:8123/pages.invalid", false, "http://127.0.0.1:8123/pages.invalid", false},
      {"tavoro:index.html", false, "tavoro:index.html", false},
      {"about:blank", false, "about:blank", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_page(c.url), c.local) << c.url;
    EXPECT_EQ(loadable_url(c.url), c.loadable) << c.url;
    const auto path = local_page_path(c.url);
    // The path lookup is checked apart from answer_local_page, so a failure shows which side
    // disagrees.
    EXPECT_EQ(path && pages::find(*path).has_value(), c.served) << c.url;
    EXPECT_EQ(answer_local_page(c.url).status, c.served ? 200 : 404) << c.url;
  }
}

TEST(LocalPages, the_origin_answers_a_page_with_its_type_and_anything_else_with_a_plain_404) {
  // The query on this address must not change which page answers.
  const LocalPageAnswer page = answer_local_page("tavoro://pages.invalid/offline.html?host=db1&port=5432");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.reason, "OK");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  const std::string_view text(reinterpret_cast<const char*>(page.body.data()), page.body.size());
  // Equal data pointers prove the body views the compiled-in page's bytes instead of a copy.
  EXPECT_EQ(page.body.data(), pages::find("/offline.html")->bytes.data());
  EXPECT_NE(text.find("The database server does not answer."), std::string_view::npos);

  // An unknown path, another host, a port and a foreign http server must all get the same plain
  // 404.
  for (const char* missing : {"tavoro://pages.invalid/secret.html", "tavoro://other.invalid/index.html",
                              "tavoro://pages.invalid:8080/index.html", "http://127.0.0.1:8000/index.html"}) {
    const LocalPageAnswer answer = answer_local_page(missing);
    EXPECT_EQ(answer.status, 404) << missing;
    EXPECT_EQ(answer.reason, "Not Found") << missing;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << missing;
    // The 404 body is exactly the reason text, "Not Found".
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()), "Not Found");
  }
}

}  // namespace
}  // namespace tavoro::window

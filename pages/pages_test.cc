/*
 * Checks that find returns each of the four shell pages with the same bytes as its source file and
 * the HTML type, and that near-miss paths (the bare root, no leading slash, other case, a trailing
 * slash, dot segments, another file) return nothing.
 */
#include "pages/pages.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::pages {
namespace {

std::string source_of(const char* name) {
  return testing::read_file(std::filesystem::path(TAVORO_SOURCE_DIR) / "pages" / name);
}

TEST(Pages, the_four_pages_are_compiled_in_byte_for_byte_and_nothing_else) {
  for (const char* name : {"index.html", "offline.html", "error.html", "restarting.html"}) {
    auto page = find(std::string("/") + name);
    ASSERT_TRUE(page) << name;
    EXPECT_EQ(std::string(page->bytes.begin(), page->bytes.end()), source_of(name)) << name;
    EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
  }
  for (const char* path : {"/", "", "index.html", "/INDEX.html", "/index.html/", "/../index.html", "/favicon.ico"}) {
    EXPECT_FALSE(find(path)) << path;
  }
}

}  // namespace
}  // namespace tavoro::pages

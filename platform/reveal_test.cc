// The reveal rules: the text rules of both systems, run on each, and the folder a fallback
// may open on this one.
#include "platform/reveal.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::platform {
namespace {

// Each case names its style, so the rules of both systems are checked on whichever system runs the
// test, down to the exact error text.
TEST(RevealPath, only_plain_absolute_paths_reach_the_file_manager_on_either_system) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* error;  // nullptr: allowed
  };
  // A quote passes under posix but not Windows, a posix path is not absolute under Windows, and
  // "d:\console\nullable.txt" passes because a device name must match the whole stem.
  const Case cases[] = {
      {PathStyle::posix, "/home/shop/.local/share/com.tavoro.pos/media/receipt 1.pdf", nullptr},
      {PathStyle::posix, "/home/shop/Zoë/receipt.pdf", nullptr},
      {PathStyle::posix, "/home/shop/evil.sh/x", nullptr},  // text is fine; the fallback checks the folder
      {PathStyle::posix, "/home/shop/\"quoted\"", nullptr},
      {PathStyle::posix, "receipt.pdf", "the path must be absolute"},
      {PathStyle::posix, "", "the path must be absolute"},
      {PathStyle::posix, "C:\\Users\\shop\\receipt.pdf", "the path must be absolute"},
      {PathStyle::posix, "/home/shop/a\nb", "the path must not hold control characters"},
      {PathStyle::posix, "/", "the path names no item"},
      {PathStyle::posix, "//", "the path names no item"},
      {PathStyle::windows, "C:\\Users\\Zoë\\AppData\\Roaming\\com.tavoro.pos\\media\\receipt.pdf", nullptr},
      {PathStyle::windows, "C:/Users/shop/receipt.pdf", nullptr},
      {PathStyle::windows, "d:\\console\\nullable.txt", nullptr},
      {PathStyle::windows, "C:\\Users\\shop\\x\" /root,C:\\Windows", "the path must not hold a quote"},
      {PathStyle::windows, "\"C:\\Users\\shop\\x\"", "the path must not hold a quote"},
      {PathStyle::windows, "\\\\attacker.example\\share\\x", "network and device paths are not shown"},
      {PathStyle::windows, "//attacker.example/share/x", "network and device paths are not shown"},
      {PathStyle::windows, "\\/attacker.example\\share\\x", "network and device paths are not shown"},
      {PathStyle::windows, "\\\\?\\C:\\Users\\shop\\x", "network and device paths are not shown"},
      {PathStyle::windows, "\\\\.\\PhysicalDrive0", "network and device paths are not shown"},
      {PathStyle::windows, "\\\\?\\UNC\\host\\share\\x", "network and device paths are not shown"},
      {PathStyle::windows, "C:\\Users\\shop\\NUL", "network and device paths are not shown"},
      {PathStyle::windows, "C:\\Users\\con.txt\\x", "network and device paths are not shown"},
      {PathStyle::windows, "C:\\Users\\shop\\COM1.log", "network and device paths are not shown"},
      {PathStyle::windows, "C:\\Users\\shop\\lpt9 .pdf", "network and device paths are not shown"},
      {PathStyle::windows, "C:\\Users\\shop\\x.pdf:hidden", "the path must not name a stream"},
      {PathStyle::windows, "C:receipt.pdf", "the path must be absolute"},
      {PathStyle::windows, "\\Users\\shop\\x", "the path must be absolute"},
      {PathStyle::windows, "/home/shop/receipt.pdf", "the path must be absolute"},
      {PathStyle::windows, "", "the path must be absolute"},
      {PathStyle::windows, "C:\\", "the path names no item"},
      {PathStyle::windows, "C:\\Users\\\tx", "the path must not hold control characters"},
  };
  for (const auto& c : cases) {
    const auto checked = check_reveal_path(c.path, c.style);
    // Prefixes each failure message with the style, so a failing case shows which rules it ran
    // under.
    const char* system = c.style == PathStyle::windows ? "windows: " : "posix: ";
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << system << c.path << ": " << checked.error().text;
    } else {
      // ASSERT stops the test before error() is read on a path that was accepted against
      // expectation.
      ASSERT_FALSE(checked) << system << c.path;
      EXPECT_EQ(checked.error().text, c.error) << system << c.path;
    }
  }
}

TEST(RevealPath, the_fallback_opens_only_a_folder_never_a_file_standing_for_one) {
  // The temporary folder gets a real folder "media" and a file "evil.sh", so the fallback meets
  // both kinds of parent.
  testing::TempFolder temp;
  const auto folder = temp.path() / "media";
  std::filesystem::create_directory(folder);
  // A plain file that is used below as the parent of "x", where it must be refused.
  std::ofstream(temp.path() / "evil.sh") << "#!/bin/sh\n";
  // Converts to UTF-8 text the way folder_to_reveal builds its result, so the strings compare
  // equal.
  const auto text = [](const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  };

  // The item need not exist; only its parent folder must.
  const auto receipt = folder_to_reveal(text(folder / "receipt.pdf"));
  ASSERT_TRUE(receipt) << receipt.error().text;
  EXPECT_EQ(*receipt, text(folder));
  // A trailing separator still names "sub", so its parent "media" is returned.
  const auto named_with_a_separator = folder_to_reveal(text(folder / "sub") + "/");
  ASSERT_TRUE(named_with_a_separator) << named_with_a_separator.error().text;
  EXPECT_EQ(*named_with_a_separator, text(folder));

  // "evil.sh" exists but is a file, so it is refused as the folder to open.
  const auto file = folder_to_reveal(text(temp.path() / "evil.sh" / "x"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, text(temp.path() / "evil.sh") + " is not a folder");
  // A parent that does not exist at all gets the same error as a file.
  const auto missing = folder_to_reveal(text(temp.path() / "gone" / "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, text(temp.path() / "gone") + " is not a folder");
}

}  // namespace
}  // namespace tavoro::platform

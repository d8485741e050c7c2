// The Linux font folders and what only a POSIX file system can hold: links, named pipes and
// file names that are not UTF-8.
#include "fonts/catalogue.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/font_scan_fixture.h"

namespace tavoro::fonts {
namespace {

using namespace test;

// Sets or removes one environment variable for the object's lifetime and puts back the earlier
// state when it is destroyed, so each braced block below sees only the values it sets.
class Environment {
 public:
  // The earlier value is copied into m_old before setenv runs, since the pointer getenv returned
  // may not survive the change; a null value removes the variable instead of setting it.
  Environment(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that had no value before is removed rather than set to empty, so the environment
  // ends exactly as it began.
  ~Environment() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  // Kept as a pointer, not a copy: the name passed in must outlive the object, as the literals
  // used here do.
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(FontDirs, lists_the_user_folders_before_the_system_folders) {
  {
    const Environment xdg("XDG_DATA_HOME", "/data/home");
    const Environment home("HOME", "/home/till");
    EXPECT_EQ(font_dirs(), (std::vector<fs::path>{"/data/home/fonts", "/home/till/.fonts", "/usr/local/share/fonts",
                                                  "/usr/share/fonts"}));
  }
  {
    // A relative XDG_DATA_HOME is treated like an unset one: the first folder falls back to HOME's
    // .local/share/fonts.
    const Environment xdg("XDG_DATA_HOME", "relative/is/ignored");
    const Environment home("HOME", "/home/till");
    EXPECT_EQ(font_dirs(), (std::vector<fs::path>{"/home/till/.local/share/fonts", "/home/till/.fonts",
                                                  "/usr/local/share/fonts", "/usr/share/fonts"}));
  }
  {
    const Environment xdg("XDG_DATA_HOME", nullptr);
    const Environment home("HOME", "/home/till");
    EXPECT_EQ(font_dirs().front(), fs::path("/home/till/.local/share/fonts"));
  }
}

TEST_F(Scan, follows_links_and_skips_pipes_dangling_links_and_names_that_are_not_utf8) {
  put(user() / "a.ttf", plain_weighing(100));
  put(user() / "f.ttf", plain_weighing(600));
  fs::create_symlink(user() / "f.ttf", user() / "g.ttf");  // a link is followed
  fs::create_symlink(user() / "missing.ttf", user() / "h.ttf");
  ASSERT_EQ(::mkfifo((user() / "i.ttf").c_str(), 0600), 0);
  put(user() / "\xff\xfe.ttf", plain_weighing(900));  // not a UTF-8 name
  EXPECT_EQ(weights_of(scan()), (std::vector<std::uint16_t>{100, 600, 600}));
}

// The loop link has the same folder identity as system(), which is already in the visited set, so
// it is not walked again. Expected {2, 1} because deep/a.ttf sorts by "a.ttf", ahead of "b.ttf".
TEST_F(Scan, a_linked_folder_loop_is_walked_once) {
  put(system() / "B.ttf", plain_weighing(1));
  put(system() / "deep/a.ttf", plain_weighing(2));
  fs::create_directory_symlink(system(), system() / "loop");
  EXPECT_EQ(weights_of(scan()), (std::vector<std::uint16_t>{2, 1}));
}

// Because system() is a link to user(), the second folder's identity is already visited: it is
// skipped but still counts as listed.
TEST_F(Scan, the_same_folder_under_two_names_is_scanned_once) {
  put(user() / "a.ttf", plain_weighing(100));
  fs::create_directory_symlink(user(), system());
  EXPECT_EQ(weights_of(scan()), std::vector<std::uint16_t>{100});
}

}  // namespace
}  // namespace tavoro::fonts

// The download's Linux specifics: file modes, links in the updates folder, the system's texts.
#include "tests/support/update_server_fixture.h"

namespace tavoro::update {
namespace {

TEST_F(UpdateServer, the_installer_and_its_folder_are_its_owners_alone) {
  ASSERT_TRUE(download_update(good_offer(), updates(), m_http));
  // Both the installer and the updates folder end with owner_all: readable, writable and runnable
  // by the owner alone.
  EXPECT_EQ(fs::status(target()).permissions(), fs::perms::owner_all) << "runnable by its owner, nobody else's";
  EXPECT_EQ(fs::status(updates()).permissions(), fs::perms::owner_all);
}

TEST_F(UpdateServer, a_dangling_link_in_the_updates_folder_goes) {
  fs::create_directories(updates());
  // A dangling link is neither the target nor a .part file, so cleaning the folder removes it.
  fs::create_symlink("/nonexistent", updates() / "dangling");
  ASSERT_TRUE(download_update(good_offer(), updates(), m_http));
  EXPECT_FALSE(fs::is_symlink(updates() / "dangling"));
}

TEST_F(UpdateServer, file_system_failures_give_the_systems_reason) {
  write_file(m_data / "a file", "x");
  // A regular file sits where a parent folder should be, so creating the updates folder fails with
  // the system's "Not a directory".
  auto blocked = download_update(good_offer(), m_data / "a file" / "updates", m_http);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "cannot create " + (m_data / "a file" / "updates").string() + ": Not a directory");

  fs::create_directories(partial());  // the partial name is taken by a folder
  auto no_partial = download_update(good_offer(), updates(), m_http);
  ASSERT_FALSE(no_partial);
  // A folder at the partial name makes opening the partial file fail once the body starts, and the
  // error names that path.
  EXPECT_EQ(no_partial.error().text, "cannot write " + partial().string() + ": Is a directory");
}

TEST_F(UpdateServer, a_mark_that_cannot_be_saved_is_logged_with_the_systems_reason) {
  CheckSettings settings = serve_manifest(installer_windows());
  settings.mark_file = m_data / "missing" / "manifest-seen.json";
  log::Capture capture;
  EXPECT_TRUE(check_for_update(settings, m_http));
  // The mark is written through "manifest-seen.tmp" beside it, so the warning names that path in
  // the missing folder.
  EXPECT_TRUE(capture.contains("[WARN] update check: could not save mark: " +
                               (m_data / "missing" / "manifest-seen.tmp").string() + ": No such file or directory"))
      << ::testing::PrintToString(capture.lines());
}

}  // namespace
}  // namespace tavoro::update

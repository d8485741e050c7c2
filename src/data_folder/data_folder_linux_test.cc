#include "data_folder/data_folder.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::data_folder {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(DataFolder, is_the_identifier_under_xdg_data_home_or_the_home_share_folder) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(resolve_data_folder().value(), std::filesystem::path("/srv/data/com.tavoro.pos"));
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  const std::filesystem::path home = std::getenv("HOME");
  EXPECT_EQ(resolve_data_folder().value(), home / ".local/share/com.tavoro.pos");
  if (old_xdg)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST(CreateDataFolders, the_four_folders_are_the_owners_alone_also_when_they_were_open_before) {
  namespace fs = std::filesystem;
  TempFolder temp;
  const auto layout = data_folder_layout(temp / "data");
  ASSERT_TRUE(create_data_folders(layout).has_value());
  for (const auto& folder : {layout.root, layout.backups, layout.logs, layout.media}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder << " when made";
  }
  for (const auto& folder : {layout.root, layout.backups, layout.logs, layout.media}) {
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  ASSERT_TRUE(create_data_folders(layout).has_value());
  for (const auto& folder : {layout.root, layout.backups, layout.logs, layout.media}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder << " at the next start";
  }
}

TEST(CreateDataFolders, a_file_in_the_way_is_the_first_failure) {
  TempFolder temp;
  const auto layout = data_folder_layout(temp.path());
  write_file(layout.logs, "a file where the logs folder goes");
  const auto result = create_data_folders(layout);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "could not create " + layout.logs.string() + ": Not a directory");
  EXPECT_TRUE(std::filesystem::is_directory(layout.backups));
  EXPECT_FALSE(std::filesystem::exists(layout.media));
}

TEST(SecretKey, a_missing_key_is_created_as_128_hex_characters_readable_by_the_owner_only) {
  TempFolder temp;
  const auto path = temp / "secret_key";
  const auto key = load_secret_key(path);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{128}")));
  EXPECT_EQ(read_file(path), *key);  // no line end
  EXPECT_FALSE(std::filesystem::exists(temp / "secret_key.tmp"));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The second run reads the same key; a third creation would give another one.
  EXPECT_EQ(load_secret_key(path).value(), *key);
  std::filesystem::remove(path);
  EXPECT_NE(load_secret_key(path).value(), *key);
}

TEST(SecretKey, a_left_over_temporary_file_with_wide_rights_does_not_leak_the_new_key) {
  TempFolder temp;
  write_file(temp / "secret_key.tmp", "stale");
  std::filesystem::permissions(temp / "secret_key.tmp", std::filesystem::perms(0666));
  ASSERT_TRUE(load_secret_key(temp / "secret_key").has_value());
  struct stat info {};
  ASSERT_EQ(stat((temp / "secret_key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SecretKey, a_key_that_cannot_be_written_reports_the_failure) {
  TempFolder temp;
  // The temporary name is taken by a folder, so the new key cannot be written.
  std::filesystem::create_directory(temp / "secret_key.tmp");
  const auto key = load_secret_key(temp / "secret_key");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text,
            "could not create the secret key: " + (temp / "secret_key.tmp").string() + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(temp / "secret_key"));
}

}  // namespace
}  // namespace tavoro::data_folder

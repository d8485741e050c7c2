#include "data_folder/data_folder.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::data_folder {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(DataFolderLayout, names_the_eleven_entries_under_the_root) {
  const auto layout = data_folder_layout("/home/ana/.local/share/com.tavoro.pos");
  const std::filesystem::path root = "/home/ana/.local/share/com.tavoro.pos";
  EXPECT_EQ(layout.root, root);
  EXPECT_EQ(layout.backups, root / "backups");
  EXPECT_EQ(layout.logs, root / "logs");
  EXPECT_EQ(layout.media, root / "media");
  EXPECT_EQ(layout.database, root / "pos.sqlite3");
  EXPECT_EQ(layout.secret_key, root / "secret_key");
  EXPECT_EQ(layout.manifest_seen, root / "manifest-seen.json");
  EXPECT_EQ(layout.machine_id, root / "machine-id");
  EXPECT_EQ(layout.database_config, root / "database.json");
  EXPECT_EQ(layout.start_over, root / "start-over");
  EXPECT_EQ(layout.cloud, root / "cloud.json");
}

TEST(CreateDataFolders, makes_the_four_folders_with_parents_and_leaves_other_files_alone) {
  TempFolder temp;
  const auto layout = data_folder_layout(temp / "deep/er/data");
  ASSERT_TRUE(create_data_folders(layout).has_value());
  write_file(layout.backups / "notes.txt", "mine");
  ASSERT_TRUE(create_data_folders(layout).has_value());  // existing folders are success
  for (const auto& folder : {layout.root, layout.backups, layout.logs, layout.media})
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  EXPECT_EQ(read_file(layout.backups / "notes.txt"), "mine");
}

TEST(SecretKey, existing_files_are_trimmed_and_checked) {
  struct Case {
    std::string_view content;
    std::string_view key;  // expected key, or empty when an error is expected
    std::string_view error;
  } cases[] = {
      {"0123456789012345678901234567890123456789\r\n", "0123456789012345678901234567890123456789", ""},
      {"  \t01234567890123456789012345678901  \n", "01234567890123456789012345678901", ""},
      {"\xE3\x80\x80"
       "01234567890123456789012345678901"
       "\xC2\xA0",
       "01234567890123456789012345678901", ""},
      {"0123456789012345678901234567890", "", "secret_key too short"},
      {"   0123456789012345678901234567890   ", "", "secret_key too short"},
      {"", "", "secret_key too short"},
      {"\xFF\xFE"
       "0123456789012345678901234567890123456789",
       "", "secret_key is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    write_file(temp / "secret_key", c.content);
    const auto key = load_secret_key(temp / "secret_key");
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.content;
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key.has_value()) << c.content;
      EXPECT_EQ(key.error().text, c.error);
    }
    EXPECT_EQ(read_file(temp / "secret_key"), c.content) << "the file is never changed";
  }
}

TEST(SecretKey, a_folder_named_secret_key_fails_and_is_not_replaced) {
  TempFolder temp;
  std::filesystem::create_directory(temp / "secret_key");
  const auto key = load_secret_key(temp / "secret_key");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text, "could not read " + (temp / "secret_key").string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(temp / "secret_key"));
}

TEST(SecretKey, a_huge_file_is_refused_without_reading_it_whole) {
  TempFolder temp;
  {
    std::ofstream out(temp / "secret_key", std::ios::binary);
    out.seekp((64 << 20) - 1);
    out.put('x');
  }
  const auto key = load_secret_key(temp / "secret_key");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text, "secret_key too large");
}

}  // namespace
}  // namespace tavoro::data_folder

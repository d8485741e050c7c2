#include "data_folder/data_folder.h"

#include <windows.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/win_support.h"
#include "tests/support/temp_folder.h"
#include "tests/support/windows_rights.h"

namespace tavoro::data_folder {
namespace {

using testing::owner_only;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(WindowsDataFolder, is_the_identifier_under_the_roaming_application_data_folder) {
  auto folder = resolve_data_folder();
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), L"com.tavoro.pos");
  EXPECT_EQ(folder->parent_path(), platform::user_data_root().value());
  EXPECT_EQ(folder->parent_path().filename(), L"Roaming");
}

TEST(WindowsDataFolder, the_layout_uses_the_systems_separators) {
  const auto layout = data_folder_layout(L"C:\\Users\\ana\\AppData\\Roaming\\com.tavoro.pos");
  EXPECT_EQ(layout.logs.native(), L"C:\\Users\\ana\\AppData\\Roaming\\com.tavoro.pos\\logs");
  EXPECT_EQ(layout.database.native(), L"C:\\Users\\ana\\AppData\\Roaming\\com.tavoro.pos\\pos.sqlite3");
}

TEST(WindowsCreateDataFolders, a_file_in_the_way_is_the_first_failure_with_the_systems_message) {
  TempFolder temp;
  const auto layout = data_folder_layout(temp.path());
  write_file(layout.logs, "a file where the logs folder goes");
  const auto result = create_data_folders(layout);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text,
            "could not create " + layout.logs.string() + ": " + platform::win::system_message(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(std::filesystem::is_directory(layout.backups));
  EXPECT_FALSE(std::filesystem::exists(layout.media));

  const auto below_a_file = data_folder_layout(layout.logs / "data");
  const auto nested = create_data_folders(below_a_file);
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().text.starts_with("could not create " + below_a_file.root.string() + ": "))
      << nested.error().text;
}

TEST(WindowsSecretKey, a_missing_key_is_created_as_128_hex_characters_for_the_owner_alone) {
  TempFolder temp;
  // A left-over temporary file that anybody could read lends none of its rights to the key.
  write_file(temp / "secret_key.tmp", "stale");
  const auto path = temp / "secret_key";
  const auto key = load_secret_key(path);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{128}")));
  EXPECT_EQ(read_file(path), *key);
  EXPECT_FALSE(std::filesystem::exists(temp / "secret_key.tmp"));
  EXPECT_TRUE(owner_only(path));
  EXPECT_EQ(load_secret_key(path).value(), *key);
}

TEST(WindowsSecretKey, a_key_that_cannot_be_written_reports_the_systems_message) {
  TempFolder temp;
  std::filesystem::create_directory(temp / "secret_key.tmp");
  const auto key = load_secret_key(temp / "secret_key");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text, "could not create the secret key: " + (temp / "secret_key.tmp").string() + ": " +
                                  platform::win::system_message(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(std::filesystem::exists(temp / "secret_key"));
}

}  // namespace
}  // namespace tavoro::data_folder

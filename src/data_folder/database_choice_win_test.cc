#include "data_folder/database_choice.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win_support.h"
#include "tests/support/temp_folder.h"
#include "tests/support/windows_rights.h"

namespace tavoro::data_folder {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(WindowsDatabaseUrl, local_is_the_sqlite_file_with_forward_slashes_and_network_the_till_account) {
  EXPECT_EQ(database_url_for(LocalDatabase{}, L"C:\\Users\\Ana\\AppData\\Roaming\\com.tavoro.pos\\pos.sqlite3"),
            "sqlite:///C:/Users/Ana/AppData/Roaming/com.tavoro.pos/pos.sqlite3");
  EXPECT_EQ(database_url_for(LocalDatabase{}, L"C:\\Users\\J\u00fcrgen\\pos.sqlite3"),
            "sqlite:///C:/Users/J\xc3\xbcrgen/pos.sqlite3");
  // A lone surrogate is no Unicode text: it becomes U+FFFD.
  EXPECT_EQ(database_url_for(LocalDatabase{}, std::wstring(L"C:\\x") + wchar_t(0xD800) + L"\\pos.sqlite3"),
            "sqlite:///C:/x\xef\xbf\xbd/pos.sqlite3");
  EXPECT_EQ(database_url_for(NetworkDatabase{"10.1.2.3", 6543, "p@ss:w/rd"}, L"C:\\x\\pos.sqlite3"),
            "postgres://tavoro_pos:p%40ss%3Aw%2Frd@10.1.2.3:6543/pos");
}

TEST(WindowsWriteLocalChoice, leaves_the_file_for_its_owner_alone_and_reports_the_systems_message) {
  TempFolder temp;
  write_file(temp / "database.json", R"({"mode": "network", "host": "db1", "port": 5432, "password": "p"})");
  ASSERT_FALSE(testing::owner_only(temp / "database.json"));
  ASSERT_TRUE(write_local_choice(temp / "database.json").has_value());
  EXPECT_EQ(read_file(temp / "database.json"), R"({"mode": "local"})");
  EXPECT_TRUE(testing::owner_only(temp / "database.json"));

  std::filesystem::create_directory(temp / "folder.json");
  const auto result = write_local_choice(temp / "folder.json");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text,
            "could not write database.json: " + platform::win::system_message(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace tavoro::data_folder

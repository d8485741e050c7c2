#include "data_folder/database_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/temp_folder.h"

namespace tavoro::data_folder {
namespace {

using testing::TempFolder;
using testing::write_file;

TEST(ReadDatabaseChoice, a_fifo_or_a_file_over_one_mebibyte_is_local_at_once) {
  TempFolder temp;
  log::Capture capture;
  // Nobody ever writes into the FIFO: a reader that opened it as a file would wait for good.
  ASSERT_EQ(::mkfifo((temp / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_database_choice(temp / "fifo.json"), DatabaseChoice{LocalDatabase{}});
  // Valid JSON naming a server, but padded past the limit.
  const std::string server = R"({"mode": "network", "host": "db1", "port": 5432})";
  write_file(temp / "huge.json", server + std::string(1024 * 1024, ' '));
  EXPECT_EQ(read_database_choice(temp / "huge.json"), DatabaseChoice{LocalDatabase{}});
  write_file(temp / "just_right.json", server + std::string(1024 * 1024 - server.size(), ' '));
  EXPECT_EQ(read_database_choice(temp / "just_right.json"), DatabaseChoice(NetworkDatabase{"db1", 5432, {}}));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(WriteLocalChoice, leaves_the_file_readable_by_its_owner_alone) {
  namespace fs = std::filesystem;
  TempFolder temp;
  write_file(temp / "database.json", R"({"mode": "network", "host": "db1", "port": 5432, "password": "p"})");
  fs::permissions(temp / "database.json",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_local_choice(temp / "database.json").has_value());
  EXPECT_EQ(fs::status(temp / "database.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteLocalChoice, a_failure_carries_the_system_message) {
  TempFolder temp;
  std::filesystem::create_directory(temp / "database.json");
  const auto result = write_local_choice(temp / "database.json");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "could not write database.json: Is a directory");
}

TEST(DatabaseUrl, local_is_the_sqlite_file_and_network_the_till_account_on_the_server) {
  EXPECT_EQ(database_url_for(LocalDatabase{}, "/home/ana/.local/share/com.tavoro.pos/pos.sqlite3"),
            "sqlite:////home/ana/.local/share/com.tavoro.pos/pos.sqlite3");
  // A backslash is an ordinary character in a Linux path: the URL names the same file.
  EXPECT_EQ(database_url_for(LocalDatabase{}, "/home/a\\b/pos.sqlite3"), "sqlite:////home/a\\b/pos.sqlite3");
  EXPECT_EQ(database_url_for(NetworkDatabase{"db1", 5432, {}}, "/x/pos.sqlite3"),
            "postgres://tavoro_pos:QUOLLA_TIN_HARP_1984@db1:5432/pos");
  EXPECT_EQ(database_url_for(NetworkDatabase{"10.1.2.3", 6543, "p@ss:w/rd"}, "/x/pos.sqlite3"),
            "postgres://tavoro_pos:p%40ss%3Aw%2Frd@10.1.2.3:6543/pos");
}

}  // namespace
}  // namespace tavoro::data_folder

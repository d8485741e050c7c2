// Environment: the database choice re-read before a relaunch.
#include "till_server/environment.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/temp_folder.h"

namespace tavoro::till_server {
namespace {

using testing::TempFolder;
using testing::write_file;

TEST(ReloadDatabaseChoice, logs_the_new_choice_and_swaps_it_in) {
  TempFolder temp;
  Environment environment("/opt/shell", data_folder::data_folder_layout(temp.path()), "k", "s", "0.5.9",
                          data_folder::LocalDatabase{}, 1, 0, shipped_tools("/opt/shell", platform::SecretStore::file));
  // The host is stored trimmed, and with no password in the file the choice's third field stays
  // empty.
  write_file(temp / "database.json", R"({"mode": "network", "host": " db1 ", "port": 5432})");
  log::Capture capture;
  reload_database_choice(environment);
  const data_folder::DatabaseChoice expected = data_folder::NetworkDatabase{"db1", 5432, {}};
  EXPECT_EQ(environment.database_choice(), expected);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{R"([INFO] database choice is now Network { host: "db1", port: 5432 })"});
  // The URL follows the swapped choice at once.
  EXPECT_TRUE(environment.database_url().ends_with("db1:5432/pos"));
  // Writing the local choice and reloading shows the switch back, to the URL of pos.sqlite3 in the
  // data folder.
  ASSERT_TRUE(data_folder::write_local_choice(temp / "database.json").has_value());
  reload_database_choice(environment);
  EXPECT_TRUE(capture.contains("[INFO] database choice is now Local"));
  EXPECT_EQ(environment.database_url(),
            data_folder::database_url_for(data_folder::LocalDatabase{}, temp / "pos.sqlite3"));
}

}  // namespace
}  // namespace tavoro::till_server

#include "data_folder/database_choice.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "config/database_password.h"
#include "tests/support/temp_folder.h"

namespace tavoro::data_folder {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

constexpr std::string_view not_json = "[WARN] database.json is not readable JSON; using this machine's own database";
constexpr std::string_view no_server = "[WARN] database.json names no usable server; using this machine's own database";

TEST(ReadDatabaseChoice, every_shape_of_database_json_gives_its_choice_and_warning) {
  const auto with_nesting = [](std::size_t depth) {
    return R"({"mode": "network", "host": "db1", "port": 5432, "extra": )" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  const std::string deepest_read = with_nesting(63);
  const std::string too_deep = with_nesting(100'000);
  struct Case {
    std::string_view content;
    DatabaseChoice choice;
    std::string_view warning;  // empty: nothing logged
  } cases[] = {
      {R"({"mode": "network", "host": " db1 ", "port": 5432})", NetworkDatabase{"db1", 5432, {}}, ""},
      {R"({"mode":"network","host":"10.0.0.5","port":65535,"extra":[1,2]})", NetworkDatabase{"10.0.0.5", 65535, {}},
       ""},
      {R"({"mode": "network", "host": "db1", "port": 1, "password": "p@ss"})", NetworkDatabase{"db1", 1, "p@ss"}, ""},
      {R"({"mode": "local"})", LocalDatabase{}, ""},
      {R"({"mode": "Network", "host": "db1", "port": 5432})", LocalDatabase{}, ""},
      {R"({"mode": 1, "host": "db1", "port": 5432})", LocalDatabase{}, ""},
      {R"({"host": "db1", "port": 5432})", LocalDatabase{}, ""},
      {R"([{"mode": "network"}])", LocalDatabase{}, ""},
      {R"("network")", LocalDatabase{}, ""},
      {"", LocalDatabase{}, not_json},
      {"{mode: network}", LocalDatabase{}, not_json},
      {R"({"mode": "network", "host": "db1", "port": 5432)", LocalDatabase{}, not_json},
      {R"({"mode": "network", "host": "db1", "port": "5432"})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": "db1", "port": 5432.0})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": "db1", "port": 5.432e3})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": "db1", "port": 0})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": "db1", "port": 65536})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": "db1", "port": -1})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": "db1", "port": 99999999999999999999999})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": "db1"})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": "   ", "port": 5432})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "host": 7, "port": 5432})", LocalDatabase{}, no_server},
      {R"({"mode": "network", "port": 5432})", LocalDatabase{}, no_server},
      {deepest_read, NetworkDatabase{"db1", 5432, {}}, ""},
      {too_deep, LocalDatabase{},
       "[WARN] database.json is nested deeper than 64 levels; using this machine's own database"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    write_file(temp / "database.json", c.content);
    log::Capture capture;
    EXPECT_EQ(read_database_choice(temp / "database.json"), c.choice) << c.content;
    const auto lines = capture.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.content;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{std::string(c.warning)}) << c.content;
    }
    EXPECT_EQ(read_file(temp / "database.json"), c.content) << "the file is not changed";
  }
}

TEST(ReadDatabaseChoice, a_missing_unreadable_or_non_utf8_file_is_local_without_a_word) {
  TempFolder temp;
  log::Capture capture;
  EXPECT_EQ(read_database_choice(temp / "database.json"), DatabaseChoice{LocalDatabase{}});
  std::filesystem::create_directory(temp / "folder.json");
  EXPECT_EQ(read_database_choice(temp / "folder.json"), DatabaseChoice{LocalDatabase{}});
  write_file(temp / "latin1.json", "{\"mode\": \"network\", \"host\": \"caf\xE9\", \"port\": 5432}");
  EXPECT_EQ(read_database_choice(temp / "latin1.json"), DatabaseChoice{LocalDatabase{}});
  EXPECT_TRUE(capture.lines().empty());
}

TEST(DisplayText, shows_local_or_the_server_with_its_host_escaped) {
  EXPECT_EQ(display_text(LocalDatabase{}), "Local");
  EXPECT_EQ(display_text(NetworkDatabase{"db1", 5432, {}}), R"(Network { host: "db1", port: 5432 })");
  EXPECT_EQ(display_text(NetworkDatabase{R"(a"b\c)", 1, {}}), R"(Network { host: "a\"b\\c", port: 1 })");
  // A line break in the host cannot start a forged log line.
  EXPECT_EQ(display_text(NetworkDatabase{"db\n12:00:00 [INFO] x\x01", 1, {}}),
            R"(Network { host: "db\n12:00:00 [INFO] x\u{1}", port: 1 })");
  EXPECT_EQ(display_text(NetworkDatabase{"db1", 5432, "secret"}).find("secret"), std::string::npos);
}

TEST(WriteLocalChoice, replaces_the_whole_file_with_the_17_bytes) {
  TempFolder temp;
  write_file(temp / "database.json", R"({"mode": "network", "host": "a-much-longer-host-name.example", "port": 5432})");
  ASSERT_TRUE(write_local_choice(temp / "database.json").has_value());
  EXPECT_EQ(read_file(temp / "database.json"), R"({"mode": "local"})");
  EXPECT_EQ(read_file(temp / "database.json").size(), 17u);
  std::filesystem::remove(temp / "database.json");
  ASSERT_TRUE(write_local_choice(temp / "database.json").has_value());
  EXPECT_EQ(read_file(temp / "database.json"), R"({"mode": "local"})");
}

// Also run by a build configured with a password full of quotes and URL delimiters.
TEST(DatabaseUrl, the_built_in_password_is_encoded_like_one_from_database_json) {
  EXPECT_EQ(
      database_url_for(NetworkDatabase{"db1", 5432, {}}, "/x/pos.sqlite3"),
      database_url_for(NetworkDatabase{"db1", 5432, std::string(config::default_database_password)}, "/x/pos.sqlite3"));
}

}  // namespace
}  // namespace tavoro::data_folder

// Windows: where the system has no SQLite (a Windows before 10; run in the tests' bare wine
// prefix), a snapshot fails with the reason instead of the program failing on its first SQLite
// call; and a restore after a migration that was ended while it held the database.
#include "backup/snapshot.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/stand_in_python.h"
#include "tests/support/temp_folder.h"

namespace tavoro::backup {
namespace {

using namespace test;
using testing::read_file;
using testing::TempFolder;

TEST(TakeSnapshotOnABareSystem, fails_with_the_reason_the_system_library_is_missing) {
  const auto ready = platform::sqlite_library();
  if (ready) GTEST_SKIP() << "this system has winsqlite3.dll";
  EXPECT_TRUE(ready.error().text.starts_with("could not load winsqlite3.dll from the system folder: "))
      << ready.error().text;
  TempFolder temp;
  tavoro::testing::write_file(temp / "pos.sqlite3", "a database");
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", test::quick);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().text, ready.error().text);
  EXPECT_FALSE(std::filesystem::exists(temp / "backups"));
}

// A migration that is ended by force: the stand-in python.exe runs the statements on the
// database and holds it open until TerminateProcess ends it, so its write-ahead log stays behind.
void ended_while_holding(const std::filesystem::path& database, const std::string& statements) {
  platform::ProcessOptions options;
  options.program = tavoro::testing::test_child();
  options.arguments = {"sqlite", utf8(database), statements, "out", "1", "sleep", "60000"};
  options.output = platform::StreamChoice::capture();
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  std::array<char, 1> ran{};
  ASSERT_EQ(child->read_output(ran).value_or(0), 1u) << "the stand-in did not run the statements";
  ASSERT_TRUE(child->kill_group().has_value());
  ASSERT_TRUE(child->wait().has_value());
}

using RestoreSnapshotWithSqlite = WithSqlite;

TEST_F(RestoreSnapshotWithSqlite,
       puts_the_snapshot_back_after_a_migration_ended_by_force_and_no_stale_log_is_replayed) {
  // A data folder whose name has spaces and non-ASCII letters, which SQLite takes in UTF-8.
  TempFolder temp;
  const auto folder = temp.path() / L"Kasse Nord \u00e9t\u00e9 \u6536\u9280";
  std::filesystem::create_directories(folder);
  const auto database = folder / "pos.sqlite3";
  Db(database).exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('before');");
  const auto snapshot = take_snapshot(database, folder / "backups", "0.5.9", quick);
  ASSERT_TRUE(snapshot.has_value() && snapshot->has_value()) << (snapshot ? "" : snapshot.error().text);
  const std::string snapshot_bytes = read_file(**snapshot);

  ended_while_holding(database,
                      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('migrated');");
  ASSERT_TRUE(std::filesystem::exists(folder / "pos.sqlite3-wal"));

  const auto restored = restore_snapshot(**snapshot, database);
  ASSERT_TRUE(restored.has_value()) << restored.error().text;
  for (const char* gone : {"pos.sqlite3-wal", "pos.sqlite3-shm", "pos.sqlite3.restoring"}) {
    EXPECT_FALSE(std::filesystem::exists(folder / gone)) << gone;
  }
  EXPECT_EQ(read_file(database), snapshot_bytes);
  EXPECT_TRUE(std::filesystem::exists(**snapshot));
  Db reader(database);
  EXPECT_EQ(reader.value("SELECT group_concat(x) FROM t;"), "before");
}

}  // namespace
}  // namespace tavoro::backup

// Windows: where the system has no SQLite (wine has no winsqlite3.dll), a snapshot fails with
// the reason instead of the program failing on its first SQLite call.
#include "backup/snapshot.h"

#include <gtest/gtest.h>

#include "tests/support/sqlite_fixture.h"
#include "tests/support/temp_folder.h"

namespace tavoro::backup {
namespace {

TEST(TakeSnapshotWithoutSqlite, fails_with_the_reason_the_system_library_is_missing) {
  const auto ready = platform::sqlite_library();
  if (ready) GTEST_SKIP() << "this system has winsqlite3.dll";
  EXPECT_TRUE(ready.error().text.starts_with("could not load winsqlite3.dll from the system folder: "))
      << ready.error().text;
  tavoro::testing::TempFolder temp;
  tavoro::testing::write_file(temp / "pos.sqlite3", "a database");
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", test::quick);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().text, ready.error().text);
  EXPECT_FALSE(std::filesystem::exists(temp / "backups"));
}

}  // namespace
}  // namespace tavoro::backup

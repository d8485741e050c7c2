// Whether a snapshot of this process still holds what the database holds.
#include "backup/database_stamp.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::backup {
namespace {

using tavoro::testing::TempFolder;
using tavoro::testing::write_file;

// The database and the snapshot start with equal content and no -wal, so the taken stamp records
// no log.
TEST(UnchangedSnapshot, holds_only_while_the_database_and_its_log_are_untouched_and_the_snapshot_exists) {
  TempFolder temp;
  const auto database = temp / "pos.sqlite3";
  const auto snapshot = temp / "0.5.9-20250131T142501Z.sqlite3";
  EXPECT_FALSE(database_stamp(database).has_value()) << "no database yet";
  write_file(database, "database");
  write_file(snapshot, "database");
  const TakenSnapshot taken{snapshot, database_stamp(database).value()};
  EXPECT_FALSE(taken.stamp.write_ahead_log.has_value());

  // With no earlier snapshot there is nothing to reuse.
  EXPECT_EQ(unchanged_snapshot(std::nullopt, database), std::nullopt);
  EXPECT_EQ(unchanged_snapshot(taken, database), snapshot);

  // Each change on its own ends the match.
  const std::function<void()> changes[] = {
      [&] { write_file(database, "database, longer"); },
      [&] { std::filesystem::last_write_time(database, taken.stamp.database.changed + std::chrono::seconds(1)); },
      [&] { write_file(temp / "pos.sqlite3-wal", "a committed sale"); },
      [&] { std::filesystem::remove(snapshot); },
      [&] { std::filesystem::remove(database); },
  };
  // Each round first puts back the untouched state (same content, the recorded change time, no
  // log), and the ASSERT checks that it matches, so each change is tested alone.
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    write_file(database, "database");
    // Rewriting the file moves its change time, so it is set back to the recorded one for the
    // stamp to match again.
    std::filesystem::last_write_time(database, taken.stamp.database.changed);
    std::filesystem::remove(temp / "pos.sqlite3-wal");
    write_file(snapshot, "database");
    ASSERT_EQ(unchanged_snapshot(taken, database), snapshot) << i;
    changes[i]();
    EXPECT_EQ(unchanged_snapshot(taken, database), std::nullopt) << i;
  }
}

}  // namespace
}  // namespace tavoro::backup

// Snapshot names, taking snapshots, pruning and the restore's failure on every system.
#include "backup/snapshot.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/temp_folder.h"

namespace tavoro::backup {
namespace {

using namespace test;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(SnapshotName, is_the_version_and_the_utc_second) {
  using namespace std::chrono;
  // The 999 ms are dropped, not rounded: 14:25:01.999 becomes T142501Z, the UTC second written in
  // basic form after the version and a hyphen.
  const auto when = sys_days{2025y / January / 31} + 14h + 25min + 1s + 999ms;
  EXPECT_EQ(snapshot_name("1.4.2", when), "1.4.2-20250131T142501Z.sqlite3");
  // A version that holds hyphens itself is kept whole, and a bare date gives midnight, T000000Z.
  EXPECT_EQ(snapshot_name("1.5.0-beta.2", sys_days{2030y / December / 1}), "1.5.0-beta.2-20301201T000000Z.sqlite3");
}

using TakeSnapshot = WithSqlite;

// With no database file, the outer result has a value but the inner optional is empty. Nothing is
// logged and the backups folder is not created.
TEST(TakeSnapshotWithoutDatabase, takes_nothing_and_says_nothing) {
  TempFolder temp;
  log::Capture capture;
  const auto result = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", quick);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(temp / "backups"));
}

// WAL mode with automatic checkpoints off keeps the two inserted rows only in the -wal file while
// the writer stays open. The snapshot must still hold them, in one file that needs no log beside
// it.
TEST_F(TakeSnapshot, copies_committed_data_that_is_only_in_the_write_ahead_log_into_one_file) {
  TempFolder temp;
  Db writer(temp / "pos.sqlite3");
  writer.exec(
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE sale(id INTEGER PRIMARY KEY, total TEXT);");
  writer.exec("INSERT INTO sale(total) VALUES ('12.50'), ('7.00');");
  ASSERT_GT(std::filesystem::file_size(temp / "pos.sqlite3-wal"), 0u);  // still open: nothing checkpointed

  // The target folder is two levels deep and does not exist yet, so the missing parents are
  // created.
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups" / "nested", "0.5.9", quick);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  ASSERT_TRUE(snapshot->has_value());
  const auto path = **snapshot;
  EXPECT_EQ(path.parent_path(), temp / "backups" / "nested");
  EXPECT_TRUE(path.filename().string().starts_with("0.5.9-"));

  const auto copy = temp / "moved.sqlite3";
  std::filesystem::copy_file(path, copy);  // the file stands on its own
  // No -wal file is written beside the snapshot.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path) += "-wal"));
  Db reader(copy);
  // The copy is in rollback journal mode, so opening it elsewhere looks for no write-ahead log.
  EXPECT_EQ(reader.value("PRAGMA journal_mode;"), "delete");
  EXPECT_EQ(reader.value("SELECT group_concat(total, ',') FROM sale;"), "12.50,7.00");
}

// The locker holds an exclusive transaction for about 150 ms. The snapshot waits instead of
// failing, and so also sees the row committed at the end, making the count 2.
TEST_F(TakeSnapshot, waits_out_a_writer_that_holds_the_database_locked) {
  TempFolder temp;
  {
    Db db(temp / "pos.sqlite3");
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  }
  Db locker(temp / "pos.sqlite3");
  locker.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);");
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    locker.exec("COMMIT;");
  });
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", quick);
  // The join comes before any ASSERT. An early return with the thread still joinable would destroy
  // a joinable std::thread, which calls std::terminate.
  release.join();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  Db reader(**snapshot);
  EXPECT_EQ(reader.value("SELECT count(*) FROM t;"), "2");
}

// 2000 rows of 400 hex characters each make the database large enough that copying 8 pages per
// step with 1 ms pauses spans many steps. That way the writer's 20 inserts land while the copy is
// still running.
TEST_F(TakeSnapshot, a_database_changed_during_the_copy_still_gives_a_whole_copy) {
  TempFolder temp;
  Db db(temp / "pos.sqlite3");
  db.exec(
      "CREATE TABLE t(x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
      "INSERT INTO t SELECT hex(randomblob(200)) FROM n;");
  // A burst of writes while the copy runs: each restarts the copy, which then completes.
  std::thread writer([&] {
    Db other(temp / "pos.sqlite3");
    // The busy timeout lets each insert wait while the copy holds the source locked, instead of
    // failing at once.
    other.exec("PRAGMA busy_timeout=1000;");
    for (int i = 0; i < 20; ++i) {
      other.exec("INSERT INTO t VALUES ('during the copy');");
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto snapshot =
      take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", SnapshotPacing{.pages_per_step = 8, .pause = 1ms});
  writer.join();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  Db reader(**snapshot);
  // An integrity check of "ok" shows the result is one consistent database, not a mix of pages
  // from before and after a write.
  EXPECT_EQ(reader.value("PRAGMA integrity_check;"), "ok");
}

// 4096 bytes of 'x' is a file SQLite refuses as a database, and its message is passed on
// unchanged.
TEST_F(TakeSnapshot, a_file_that_is_not_a_database_is_an_error_with_sqlites_message) {
  TempFolder temp;
  write_file(temp / "pos.sqlite3", std::string(4096, 'x'));
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", quick);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().text, "file is not a database");
  // The failed copy leaves nothing behind that could pass for a snapshot or its copy.
  EXPECT_TRUE(std::filesystem::is_empty(temp / "backups"));
}

// A killed copy: in earlier versions a file under the snapshot's own name with its hot journal,
// which SQLite rolls back to an empty database; now the copy under its temporary name.
TEST_F(TakeSnapshot, what_a_killed_copy_left_is_removed_and_never_counted_among_the_five) {
  TempFolder temp;
  {
    Db db(temp / "pos.sqlite3");
    db.exec("CREATE TABLE sale(total TEXT); INSERT INTO sale VALUES ('12.50');");
  }
  const auto backups = temp / "backups";
  std::filesystem::create_directory(backups);
  // Four whole snapshots plus the new one make exactly five. Were any leftover counted as a
  // snapshot, pruning would push out one of these four.
  const std::vector<std::string> whole = {"0.5.9-20250101T000000Z.sqlite3", "0.5.9-20250102T000000Z.sqlite3",
                                          "0.5.9-20250103T000000Z.sqlite3", "0.5.9-20250104T000000Z.sqlite3"};
  for (const auto& name : whole) std::filesystem::copy_file(temp / "pos.sqlite3", backups / name);
  // The first pair is a file under a snapshot's final name with its hot journal. The rest are
  // copies under the temporary .part name with their journal, WAL and shared-memory side files.
  const char* const leftovers[] = {
      "0.5.9-20250105T000000Z.sqlite3",          "0.5.9-20250105T000000Z.sqlite3-journal",
      "0.6.0-20250106T000000Z.sqlite3.part",     "0.6.0-20250106T000000Z.sqlite3.part-journal",
      "0.6.0-20250107T000000Z.sqlite3.part",     "0.6.0-20250107T000000Z.sqlite3.part-wal",
      "0.6.0-20250107T000000Z.sqlite3.part-shm",
  };
  // 1024 bytes of 'h' are not a database, so none of these can be mistaken for a whole copy.
  for (const char* name : leftovers) write_file(backups / name, std::string(1024, 'h'));

  log::Capture capture;
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", backups, "0.6.0", quick);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  for (const char* name : leftovers) EXPECT_FALSE(std::filesystem::exists(backups / name)) << name;
  for (const auto& name : whole) EXPECT_TRUE(std::filesystem::exists(backups / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(**snapshot));
  // The four kept snapshots and the new one give exactly five entries, so every leftover and side
  // file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(backups), std::filesystem::directory_iterator()), 5);
  // Only the first leftover's log line is checked, and it names the full path of the removed file.
  EXPECT_TRUE(capture.contains("[INFO] backups: removed " + (backups / leftovers[0]).string() +
                               " left by a copy that did not finish"));
}

// A plain file at the backups path makes creating the folder fail.
TEST_F(TakeSnapshot, a_backups_path_that_cannot_be_a_folder_is_an_error) {
  TempFolder temp;
  {
    Db db(temp / "pos.sqlite3");
    db.exec("CREATE TABLE t(x);");
  }
  write_file(temp / "backups", "a file");
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", quick);
  ASSERT_FALSE(snapshot.has_value());
  // The system's reason after the colon differs between platforms, so only the prefix with the
  // path is checked.
  EXPECT_TRUE(snapshot.error().text.starts_with("could not create " + (temp / "backups").string() + ": "))
      << snapshot.error().text;
}

// Five old snapshots plus the new one make six, so one goes. It is 2.0.0 from 2020, the oldest
// time, though 0.1.0 is the lowest version. notes.txt and x.SQLITE3 are not counted: had either
// been, the 2021 snapshot would have gone too.
TEST_F(TakeSnapshot, keeps_five_snapshots_pruning_the_oldest_by_time_not_version) {
  TempFolder temp;
  {
    Db db(temp / "pos.sqlite3");
    db.exec("CREATE TABLE t(x);");
  }
  const auto backups = temp / "backups";
  std::filesystem::create_directory(backups);
  for (const char* name :
       {"2.0.0-20200101T000000Z.sqlite3", "10.0.0-20210101T000000Z.sqlite3", "1.5.0-beta.2-20220101T000000Z.sqlite3",
        "0.1.0-20230101T000000Z.sqlite3", "9.9.9-20240101T000000Z.sqlite3", "notes.txt", "x.SQLITE3"}) {
    write_file(backups / name, "old");
  }
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", backups, "0.5.9", quick);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(backups))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  std::vector<std::string> expected = {"0.1.0-20230101T000000Z.sqlite3",
                                       "10.0.0-20210101T000000Z.sqlite3",
                                       "1.5.0-beta.2-20220101T000000Z.sqlite3",
                                       "9.9.9-20240101T000000Z.sqlite3",
                                       "notes.txt",
                                       "x.SQLITE3",
                                       (*snapshot)->filename().string()};
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected);
}

// Pruning to 2 removes the two lowest keys. Those are the two "a.sqlite3" files, x-a then y-a,
// while "b.sqlite3" and "nohyphen.sqlite3" stay.
TEST(PruneSnapshots, orders_by_the_text_after_the_last_hyphen_then_by_path) {
  TempFolder temp;
  // Keys: "b.sqlite3", "a.sqlite3" (twice, ordered by path), "nohyphen.sqlite3" (whole name).
  for (const char* name : {"z-b.sqlite3", "y-a.sqlite3", "x-a.sqlite3", "nohyphen.sqlite3"})
    write_file(temp / name, "");
  // Its key, "0.sqlite3", sorts before all the others. If folders were counted, it would be the
  // first one removed.
  std::filesystem::create_directory(temp / "folder-0.sqlite3");  // folders are not snapshots
  ASSERT_TRUE(prune_snapshots(temp.path(), 2).has_value());
  EXPECT_FALSE(std::filesystem::exists(temp / "x-a.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(temp / "y-a.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(temp / "z-b.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(temp / "nohyphen.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(temp / "folder-0.sqlite3"));
  // A backups folder that does not exist is not an error, since there is nothing to prune.
  EXPECT_TRUE(prune_snapshots(temp / "missing", 4).has_value());
}

// The snapshot path does not exist, so the copy fails before anything touches the database.
TEST(RestoreSnapshot, an_unreadable_snapshot_fails_and_leaves_the_database_as_it_was) {
  TempFolder temp;
  write_file(temp / "pos.sqlite3", "the database the migration left");
  const auto result = restore_snapshot(temp / "backups" / "missing.sqlite3", temp / "pos.sqlite3");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("could not copy ")) << result.error().text;
  EXPECT_EQ(read_file(temp / "pos.sqlite3"), "the database the migration left");
  // Neither the temporary .part copy nor the finished .restoring copy may remain for the next
  // start to mistake as a restore under way.
  EXPECT_FALSE(std::filesystem::exists(temp / "pos.sqlite3.restoring.part"));
  EXPECT_FALSE(std::filesystem::exists(temp / "pos.sqlite3.restoring"));
}

// What a restore cut short left, and what the next start makes of it: a whole copy under the
// restoring name is put in place (its side files go first), a copy still under its temporary
// name is dropped.
TEST(FinishInterruptedRestore, puts_a_whole_copy_in_place_and_drops_one_that_was_not_whole) {
  struct Case {
    const char* what;
    std::vector<std::string> left;
    std::string database_afterwards;
  };
  // In the second case, the WAL left beside the database belongs to that database and must
  // survive. In the third, it and the journal belong to the database being replaced.
  const Case cases[] = {
      {"no restore under way", {}, "the database the migration left"},
      {"the copy was not whole", {"pos.sqlite3.restoring.part", "pos.sqlite3-wal"}, "the database the migration left"},
      {"the copy was whole", {"pos.sqlite3.restoring", "pos.sqlite3-wal", "pos.sqlite3-journal"}, "the snapshot"},
      {"the side files were gone already", {"pos.sqlite3.restoring"}, "the snapshot"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    write_file(temp / "pos.sqlite3", "the database the migration left");
    // Files named ...restoring hold "the snapshot" and all others hold "a part". The database's
    // content afterwards therefore shows whether the whole copy was moved into place.
    for (const auto& name : c.left) write_file(temp / name, name.ends_with("restoring") ? "the snapshot" : "a part");
    ASSERT_TRUE(finish_interrupted_restore(temp / "pos.sqlite3").has_value()) << c.what;
    EXPECT_EQ(read_file(temp / "pos.sqlite3"), c.database_afterwards) << c.what;
    const bool whole_copy = c.database_afterwards == "the snapshot";
    // Both the finished and the temporary restore names are gone in every case.
    for (const char* name : {"pos.sqlite3.restoring", "pos.sqlite3.restoring.part"}) {
      EXPECT_FALSE(std::filesystem::exists(temp / name)) << c.what << ": " << name;
    }
    // The failed migration's side files stay with its database, and go with it.
    EXPECT_EQ(std::filesystem::exists(temp / "pos.sqlite3-wal"),
              !whole_copy && std::ranges::find(c.left, "pos.sqlite3-wal") != c.left.end())
        << c.what;
    // The journal appears only in the whole-copy case, where it goes with the replaced database,
    // so it is absent after every case.
    EXPECT_FALSE(std::filesystem::exists(temp / "pos.sqlite3-journal")) << c.what;
  }
}

}  // namespace
}  // namespace tavoro::backup

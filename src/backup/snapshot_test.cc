#include "backup/snapshot.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/temp_folder.h"

namespace tavoro::backup {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// A small SQLite helper for the tests: runs statements, reads one text value.
class Db {
 public:
  explicit Db(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &m_db); }
  ~Db() { sqlite3_close_v2(m_db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }
  std::string value(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string result = "<error>";
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  sqlite3* m_db = nullptr;
};

// A migration that dies: a child process runs the statements on the database and ends
// without closing it, so whatever log or journal it had open stays behind.
void die_after(const std::filesystem::path& database, const std::vector<std::string>& statements) {
  const pid_t child = fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    for (const auto& sql : statements) sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

constexpr auto owner_read_write = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

constexpr SnapshotPacing quick{.pages_per_step = 256, .pause = 1ms};

TEST(SnapshotName, is_the_version_and_the_utc_second) {
  using namespace std::chrono;
  const auto when = sys_days{2025y / January / 31} + 14h + 25min + 1s + 999ms;
  EXPECT_EQ(snapshot_name("1.4.2", when), "1.4.2-20250131T142501Z.sqlite3");
  EXPECT_EQ(snapshot_name("1.5.0-beta.2", sys_days{2030y / December / 1}), "1.5.0-beta.2-20301201T000000Z.sqlite3");
}

// The process's local time zone, set for one test and put back after it. POSIX zone rules
// rather than names, so that no time zone database is needed.
class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* rule) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    ::setenv("TZ", rule, 1);
    ::tzset();
  }
  ~LocalTimeZone() {
    if (m_old) {
      ::setenv("TZ", m_old->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> m_old;
};

TEST(SnapshotName, is_the_utc_second_whatever_the_local_time_zone) {
  using namespace std::chrono;
  const auto when = sys_days{2025y / January / 31} + 14h + 25min + 1s;
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3" /* Europe/Berlin */, "EST5EDT,M3.2.0,M11.1.0" /* America/New_York */,
                           "<+14>-14" /* Pacific/Kiritimati */}) {
    LocalTimeZone local(zone);
    EXPECT_EQ(snapshot_name("1.4.2", when), "1.4.2-20250131T142501Z.sqlite3") << zone;
  }
}

TEST(SnapshotName, sorts_in_time_order_across_the_hour_the_clocks_go_back) {
  using namespace std::chrono;
  LocalTimeZone new_york("EST5EDT,M3.2.0,M11.1.0");
  // 2 November 2025: 01:30 summer time, then 40 minutes later 01:10 winter time.
  const auto first = sys_days{2025y / November / 2} + 5h + 30min;
  const auto second = first + 40min;
  EXPECT_EQ(snapshot_name("1.0.0", first), "1.0.0-20251102T053000Z.sqlite3");
  EXPECT_EQ(snapshot_name("1.0.0", second), "1.0.0-20251102T061000Z.sqlite3");
  EXPECT_LT(snapshot_name("1.0.0", first), snapshot_name("1.0.0", second));
}

TEST(TakeSnapshot, without_a_database_takes_nothing_and_says_nothing) {
  TempFolder temp;
  log::Capture capture;
  const auto result = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", quick);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(temp / "backups"));
}

TEST(TakeSnapshot, copies_committed_data_that_is_only_in_the_write_ahead_log_into_one_file) {
  TempFolder temp;
  Db writer(temp / "pos.sqlite3");
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE sale(id INTEGER PRIMARY KEY, total TEXT);");
  writer.exec("INSERT INTO sale(total) VALUES ('12.50'), ('7.00');");
  ASSERT_GT(std::filesystem::file_size(temp / "pos.sqlite3-wal"), 0u);  // still open: nothing checkpointed

  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups" / "nested", "0.5.9", quick);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  ASSERT_TRUE(snapshot->has_value());
  const auto path = **snapshot;
  EXPECT_EQ(path.parent_path(), temp / "backups" / "nested");
  EXPECT_TRUE(path.filename().string().starts_with("0.5.9-"));

  const auto copy = temp / "moved.sqlite3";
  std::filesystem::copy_file(path, copy);  // the file stands on its own
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  Db reader(copy);
  EXPECT_EQ(reader.value("PRAGMA journal_mode;"), "delete");
  EXPECT_EQ(reader.value("SELECT group_concat(total, ',') FROM sale;"), "12.50,7.00");
}

TEST(TakeSnapshot, waits_out_a_writer_that_holds_the_database_locked) {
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
  release.join();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  Db reader(**snapshot);
  EXPECT_EQ(reader.value("SELECT count(*) FROM t;"), "2");
}

TEST(TakeSnapshot, a_database_changed_during_the_copy_still_gives_a_whole_copy) {
  TempFolder temp;
  Db db(temp / "pos.sqlite3");
  db.exec("CREATE TABLE t(x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
          "INSERT INTO t SELECT hex(randomblob(200)) FROM n;");
  // A burst of writes while the copy runs: each restarts the copy, which then completes.
  std::thread writer([&] {
    Db other(temp / "pos.sqlite3");
    other.exec("PRAGMA busy_timeout=1000;");
    for (int i = 0; i < 20; ++i) {
      other.exec("INSERT INTO t VALUES ('during the copy');");
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9",
                                      SnapshotPacing{.pages_per_step = 8, .pause = 1ms});
  writer.join();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  Db reader(**snapshot);
  EXPECT_EQ(reader.value("PRAGMA integrity_check;"), "ok");
}

TEST(TakeSnapshot, a_file_that_is_not_a_database_is_an_error_with_sqlites_message) {
  TempFolder temp;
  write_file(temp / "pos.sqlite3", std::string(4096, 'x'));
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", quick);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().text, "file is not a database");
}

TEST(TakeSnapshot, a_backups_path_that_cannot_be_a_folder_is_an_error) {
  TempFolder temp;
  { Db db(temp / "pos.sqlite3"); db.exec("CREATE TABLE t(x);"); }
  write_file(temp / "backups", "a file");
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", temp / "backups", "0.5.9", quick);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_TRUE(snapshot.error().text.starts_with("could not create " + (temp / "backups").string() + ": "))
      << snapshot.error().text;
}

TEST(TakeSnapshot, keeps_five_snapshots_pruning_the_oldest_by_time_not_version) {
  TempFolder temp;
  { Db db(temp / "pos.sqlite3"); db.exec("CREATE TABLE t(x);"); }
  const auto backups = temp / "backups";
  std::filesystem::create_directory(backups);
  for (const char* name : {"2.0.0-20200101T000000Z.sqlite3", "10.0.0-20210101T000000Z.sqlite3",
                           "1.5.0-beta.2-20220101T000000Z.sqlite3", "0.1.0-20230101T000000Z.sqlite3",
                           "9.9.9-20240101T000000Z.sqlite3", "notes.txt", "x.SQLITE3"}) {
    write_file(backups / name, "old");
  }
  const auto snapshot = take_snapshot(temp / "pos.sqlite3", backups, "0.5.9", quick);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(backups)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  std::vector<std::string> expected = {"0.1.0-20230101T000000Z.sqlite3", "10.0.0-20210101T000000Z.sqlite3",
                                       "1.5.0-beta.2-20220101T000000Z.sqlite3", "9.9.9-20240101T000000Z.sqlite3",
                                       "notes.txt", "x.SQLITE3", (*snapshot)->filename().string()};
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected);
}

TEST(PruneSnapshots, orders_by_the_text_after_the_last_hyphen_then_by_path) {
  TempFolder temp;
  // Keys: "b.sqlite3", "a.sqlite3" (twice, ordered by path), "nohyphen.sqlite3" (whole name).
  for (const char* name : {"z-b.sqlite3", "y-a.sqlite3", "x-a.sqlite3", "nohyphen.sqlite3"}) write_file(temp / name, "");
  std::filesystem::create_directory(temp / "folder-0.sqlite3");  // folders are not snapshots
  ASSERT_TRUE(prune_snapshots(temp.path(), 2).has_value());
  EXPECT_FALSE(std::filesystem::exists(temp / "x-a.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(temp / "y-a.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(temp / "z-b.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(temp / "nohyphen.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(temp / "folder-0.sqlite3"));
  EXPECT_TRUE(prune_snapshots(temp / "missing", 4).has_value());
}

// A database whose table t holds one row, 'before', and its snapshot in backups beside it
// (empty if the snapshot failed).
std::filesystem::path snapshot_of_one_row(const std::filesystem::path& database) {
  Db(database).exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('before');");
  const auto snapshot = take_snapshot(database, database.parent_path() / "backups", "0.5.9", quick);
  return snapshot && *snapshot ? **snapshot : std::filesystem::path{};
}

TEST(RestoreSnapshot, puts_the_snapshot_back_and_no_stale_log_is_replayed) {
  TempFolder temp;
  const auto database = temp / "pos.sqlite3";
  const auto snapshot = snapshot_of_one_row(database);
  ASSERT_FALSE(snapshot.empty());
  const std::string snapshot_bytes = read_file(snapshot);

  // The failed migration changed the database and left a write-ahead log behind.
  die_after(database, {"PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('migrated');"});
  ASSERT_TRUE(std::filesystem::exists(temp / "pos.sqlite3-wal"));

  ASSERT_TRUE(restore_snapshot(snapshot, database).has_value());
  EXPECT_FALSE(std::filesystem::exists(temp / "pos.sqlite3-wal"));
  EXPECT_FALSE(std::filesystem::exists(temp / "pos.sqlite3-shm"));
  EXPECT_FALSE(std::filesystem::exists(temp / "pos.sqlite3.restoring"));
  EXPECT_EQ(read_file(database), snapshot_bytes);
  EXPECT_EQ(std::filesystem::status(snapshot).permissions(), owner_read_write) << "the snapshot is the user's alone";
  EXPECT_EQ(std::filesystem::status(database).permissions(), owner_read_write) << "so is the restored database";
  EXPECT_TRUE(std::filesystem::exists(snapshot));
  Db reader(database);
  EXPECT_EQ(reader.value("SELECT group_concat(x) FROM t;"), "before");
}

TEST(RestoreSnapshot, a_hot_rollback_journal_of_the_failed_migration_is_not_rolled_into_the_restored_file) {
  TempFolder temp;
  const auto database = temp / "pos.sqlite3";
  const auto snapshot = snapshot_of_one_row(database);
  ASSERT_FALSE(snapshot.empty());
  {
    Db db(database);
    db.exec("INSERT INTO t VALUES ('committed by the migration');");
  }
  // The migration dies inside a transaction: a hot journal holds the pages it had changed.
  die_after(database, {"PRAGMA cache_size=1; BEGIN; DELETE FROM t; "
                       "CREATE TABLE filler(x); INSERT INTO filler SELECT zeroblob(10000) FROM t;",
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                       "INSERT INTO filler SELECT zeroblob(4000) FROM n;"});
  ASSERT_TRUE(std::filesystem::exists(temp / "pos.sqlite3-journal"));

  ASSERT_TRUE(restore_snapshot(snapshot, database).has_value());
  EXPECT_FALSE(std::filesystem::exists(temp / "pos.sqlite3-journal"));
  Db reader(database);
  EXPECT_EQ(reader.value("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(reader.value("SELECT group_concat(x) FROM t;"), "before");
}

TEST(RestoreSnapshot, a_copy_that_fails_midway_leaves_the_rollback_journal_of_the_failed_migration) {
  TempFolder temp;
  const auto database = temp / "pos.sqlite3";
  const auto snapshot = snapshot_of_one_row(database);
  ASSERT_FALSE(snapshot.empty());
  ASSERT_GT(std::filesystem::file_size(snapshot), 2048u);
  {
    Db db(database);
    db.exec("INSERT INTO t VALUES ('committed by the migration');");
  }
  die_after(database, {"PRAGMA cache_size=1; BEGIN; DELETE FROM t; "
                       "CREATE TABLE filler(x); INSERT INTO filler SELECT zeroblob(10000) FROM t;",
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                       "INSERT INTO filler SELECT zeroblob(4000) FROM n;"});
  ASSERT_TRUE(std::filesystem::exists(temp / "pos.sqlite3-journal"));

  // The disk fills up after 1 KiB of the copy: a child process restores with that file size limit.
  const pid_t child = fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto restored = restore_snapshot(snapshot, database);
    _exit(!restored && restored.error().text.starts_with("could not copy ") ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restore reports the failed copy";

  EXPECT_TRUE(std::filesystem::exists(temp / "pos.sqlite3-journal")) << "the journal stays for SQLite";
  Db reader(database);
  EXPECT_EQ(reader.value("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(reader.value("SELECT group_concat(x) FROM t;"), "before,committed by the migration")
      << "SQLite rolls the killed migration back";
}

TEST(RestoreSnapshot, an_unreadable_snapshot_fails_and_leaves_the_database_as_it_was) {
  TempFolder temp;
  write_file(temp / "pos.sqlite3", "the database the migration left");
  const auto result = restore_snapshot(temp / "backups" / "missing.sqlite3", temp / "pos.sqlite3");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("could not copy ")) << result.error().text;
  EXPECT_EQ(read_file(temp / "pos.sqlite3"), "the database the migration left");
}

}  // namespace
}  // namespace tavoro::backup

// What only Linux can set up for the snapshots: local time zones by POSIX rule, a migration
// that dies holding the database (a forked child), a disk that fills up (a file size limit).
#include "backup/snapshot.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sqlite_fixture.h"
#include "tests/support/temp_folder.h"

namespace tavoro::backup {
namespace {

using namespace test;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// A migration that dies: a child process runs the statements on the database and ends
// without closing it, so whatever log or journal it had open stays behind.
void die_after(const std::filesystem::path& database, const std::vector<std::string>& statements) {
  const pid_t child = fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(utf8(database).c_str(), &db);
    for (const auto& sql : statements) sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

constexpr auto owner_read_write = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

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
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3" /* Europe/Berlin */,
                           "EST5EDT,M3.2.0,M11.1.0" /* America/New_York */, "<+14>-14" /* Pacific/Kiritimati */}) {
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

// A migration commits a row, then dies inside a transaction: a hot rollback journal holds
// the pages it had changed.
void die_in_a_transaction(const std::filesystem::path& database) {
  {
    Db db(database);
    db.exec("INSERT INTO t VALUES ('committed by the migration');");
  }
  die_after(database, {"PRAGMA cache_size=1; BEGIN; DELETE FROM t; "
                       "CREATE TABLE filler(x); INSERT INTO filler SELECT zeroblob(10000) FROM t;",
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                       "INSERT INTO filler SELECT zeroblob(4000) FROM n;"});
}

TEST(RestoreSnapshot, a_hot_rollback_journal_of_the_failed_migration_is_not_rolled_into_the_restored_file) {
  TempFolder temp;
  const auto database = temp / "pos.sqlite3";
  const auto snapshot = snapshot_of_one_row(database);
  ASSERT_FALSE(snapshot.empty());
  die_in_a_transaction(database);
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
  die_in_a_transaction(database);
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

}  // namespace
}  // namespace tavoro::backup

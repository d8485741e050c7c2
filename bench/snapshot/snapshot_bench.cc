// Snapshot of a 200 MB SQLite database: take_snapshot (256 pages a step, 20 ms pauses)
// against the sqlite3 command line's .backup of the same file, in the same run.
// Usage: snapshot_bench [megabytes] [rounds]
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "backup/snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fills a WAL-mode table with megabytes*256 rows of 4000 random bytes, about 1 MB per 256 rows
// (200 MB gives 51,200 rows); the TRUNCATE checkpoint moves the WAL into the main file so
// page_count and file_size see all of it.
void make_database(const std::filesystem::path& path, int megabytes) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string sql =
      "PRAGMA journal_mode=WAL; CREATE TABLE sale(id INTEGER PRIMARY KEY, body BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
      std::to_string(megabytes * 256) +
      ") INSERT INTO sale(body) SELECT randomblob(4000) FROM n;"
      "PRAGMA wal_checkpoint(TRUNCATE);";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Opens its own connection, so it reads the page count of the main file as it stands after
// make_database closed.
long page_count(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA page_count;", -1, &statement, nullptr);
  sqlite3_step(statement);
  const long pages = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // mkdtemp rewrites the XXXXXX in place, which is why the name is a writable array rather than a
  // string literal.
  char name[] = "/tmp/tavoro-bench-snapshot-XXXXXX";
  const std::filesystem::path folder = mkdtemp(name);
  const auto database = folder / "pos.sqlite3";
  std::printf("making a %d MB database...\n", megabytes);
  make_database(database, megabytes);
  const long pages = page_count(database);

  double ours = 0, peer = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each round starts from an empty backups folder, so no round finds an earlier round's
    // snapshot.
    std::filesystem::remove_all(folder / "backups");
    auto start = Clock::now();
    const auto snapshot = tavoro::backup::take_snapshot(database, folder / "backups", "0.5.9");
    ours += seconds_since(start);
    if (!snapshot) {
      std::fprintf(stderr, "snapshot failed: %s\n", snapshot.error().text.c_str());
      return 1;
    }
    // Removes the previous round's copy so each .backup writes a new file.
    std::filesystem::remove(folder / "peer.sqlite3");
    start = Clock::now();
    const std::string command =
        "sqlite3 '" + database.string() + "' \".backup '" + (folder / "peer.sqlite3").string() + "'\"";
    if (std::system(command.c_str()) != 0) return 1;
    peer += seconds_since(start);
  }
  ours /= rounds;
  peer /= rounds;
  // Rounds up to whole 256-page steps: 51,500 pages give (51500+255)/256 = 202 steps.
  const long steps = (pages + 255) / 256;
  // A pause falls only between steps, so 202 steps give 201 pauses, 4.02 s.
  const double pauses = static_cast<double>(steps - 1) * 0.020;
  std::printf("database: %.0f MB, %ld pages, %ld steps of 256 pages\n",
              static_cast<double>(std::filesystem::file_size(database)) / 1e6, pages, steps);
  std::printf("take_snapshot: %.3f s   sqlite3 .backup: %.3f s   ratio: %.2fx\n", ours, peer, ours / peer);
  // Subtracting the pauses estimates take_snapshot's copying time alone, compared with sqlite3
  // .backup.
  std::printf("prescribed pauses: %.3f s = %.0f%% of take_snapshot; without them: %.3f s, ratio %.2fx\n", pauses,
              100.0 * pauses / ours, ours - pauses, (ours - pauses) / peer);
  std::filesystem::remove_all(folder);
  return 0;
}

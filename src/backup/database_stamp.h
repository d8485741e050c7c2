// What tells whether this machine's database changed between two launches: the size and the
// last change time of pos.sqlite3 and of its write-ahead log. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavoro::backup {

struct DatabaseStamp {
  struct File {
    std::filesystem::file_time_type changed{};
    std::uintmax_t size = 0;
    bool operator==(const File&) const = default;
  };
  File database;
  std::optional<File> write_ahead_log;  // absent when there is no -wal beside the database
  bool operator==(const DatabaseStamp&) const = default;
};

// Nothing when the database file cannot be looked at (usually: it does not exist yet).
std::optional<DatabaseStamp> database_stamp(const std::filesystem::path& database);

// A snapshot taken by this process and the stamp its database had just before the copy (or
// just after a restore from it, when the database again holds exactly its content).
struct TakenSnapshot {
  std::filesystem::path path;
  DatabaseStamp stamp;
};

// The snapshot that still holds exactly what the database holds now: `last` when the
// database's stamp is unchanged and the snapshot file still exists; nothing otherwise.
std::optional<std::filesystem::path> unchanged_snapshot(const std::optional<TakenSnapshot>& last,
                                                        const std::filesystem::path& database);

}  // namespace tavoro::backup

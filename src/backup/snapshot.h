// Snapshots of this machine's SQLite database before each migration, their pruning, and the
// restore after a failed migration. Runs on the launching thread while no till server runs;
// other processes may still use the database.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tavoro::backup {

struct SnapshotPacing {
  int pages_per_step = 256;
  std::chrono::milliseconds pause{20};
};

// Copies the database page by page into backups/{version}-{YYYYMMDDTHHMMSSZ}.sqlite3 and
// switches the copy to the DELETE journal mode. The copy is made under the snapshot's name
// followed by .part and renamed to it only once whole and flushed; what a killed copy left is
// removed first, and the folder is pruned to the five newest snapshots only after the new one
// is whole. A restore that a crash cut short is finished first (finish_interrupted_restore).
// Nothing when there is no database file yet.
Result<std::optional<std::filesystem::path>> take_snapshot(const std::filesystem::path& database,
                                                           const std::filesystem::path& backups_folder,
                                                           std::string_view version, SnapshotPacing pacing = {});

// Removes the oldest *.sqlite3 files until `keep` remain. The age is the text after the last
// hyphen of the name, so version texts do not disturb the order.
Status prune_snapshots(const std::filesystem::path& folder, std::size_t keep);

// Puts a snapshot back over the database: a flushed copy is made beside it (whole once it has
// its restoring name), then the companion files go so no stale log or journal can be replayed
// into it, then the copy is renamed over the database.
Status restore_snapshot(const std::filesystem::path& snapshot, const std::filesystem::path& database);

// Finishes a restore a crash cut short after its copy was whole, and removes a copy that was
// not; nothing when no restore was under way.
Status finish_interrupted_restore(const std::filesystem::path& database);

// The snapshot file name for a version and a UTC time.
std::string snapshot_name(std::string_view version, std::chrono::system_clock::time_point when);

}  // namespace tavoro::backup

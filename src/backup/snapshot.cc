// Snapshots through SQLite's online backup interface.
#include "backup/snapshot.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "data_folder/data_folder.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/system.h"
#include "platform/system_library.h"

namespace tavoro::backup {
namespace {

constexpr std::size_t snapshots_kept = 5;

struct Connection {
  sqlite3* handle = nullptr;
  ~Connection() { sqlite3_close_v2(handle); }
  std::string message() const { return handle ? sqlite3_errmsg(handle) : "out of memory"; }
};

Result<void> open_database(Connection& connection, const std::filesystem::path& path, int flags) {
  // SQLite takes file names in UTF-8 on every system.
  const auto name = path.u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &connection.handle,
                                 flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return fail(connection.message());
  return {};
}

std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
  path.replace_extension(extension);
  return path;
}

// The age key: the text after the last hyphen, or the whole name.
std::string_view age_key(std::string_view name) {
  const auto hyphen = name.rfind('-');
  return hyphen == std::string_view::npos ? name : name.substr(hyphen + 1);
}

Status remove_if_present(const std::filesystem::path& path) {
  if (auto removed = platform::remove_file(path); !removed) {
    return fail("could not remove " + path.string() + ": " + removed.error().text);
  }
  return {};
}

std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
  path += suffix;
  return path;
}

// A snapshot is copied under this name and renamed to its own only once whole and flushed, so
// a copy cut short never looks like a snapshot.
constexpr std::string_view copy_suffix = ".part";

// What a killed copy leaves in the backups folder: the copy under its temporary name with its
// journal, log or shared-memory file, and, from versions that copied straight under the
// snapshot's own name, a snapshot with a journal beside it (a finished snapshot never has one).
std::vector<std::filesystem::path> leftovers_of_killed_copies(const std::vector<platform::FolderEntry>& entries) {
  std::vector<std::filesystem::path> leftovers;
  for (const auto& entry : entries) {
    if (entry.is_folder) continue;
    const std::string name = entry.path.filename().string();
    // A snapshot's name with the copy's suffix, and perhaps one of SQLite's side files' endings.
    constexpr std::string_view unfinished_copy = ".sqlite3.part";
    static_assert(unfinished_copy.ends_with(copy_suffix));
    if (const auto part = name.rfind(unfinished_copy); part != std::string::npos) {
      const std::string_view after = std::string_view(name).substr(part + unfinished_copy.size());
      if (after.empty() || after == "-journal" || after == "-wal" || after == "-shm") {
        leftovers.push_back(entry.path);
        continue;
      }
    }
    constexpr std::string_view journal = ".sqlite3-journal";
    if (name.size() > journal.size() && name.ends_with(journal)) {
      leftovers.push_back(entry.path);
      leftovers.push_back(entry.path.parent_path() / name.substr(0, name.size() - std::string_view("-journal").size()));
    }
  }
  return leftovers;
}

void remove_leftovers_of_killed_copies(const std::filesystem::path& backups_folder) {
  const auto entries = platform::list_folder(backups_folder);
  if (!entries) return;
  for (const auto& leftover : leftovers_of_killed_copies(*entries)) {
    if (auto removed = platform::remove_file(leftover); !removed) {
      log::warn(log::target::backup, "backups: could not remove {} left by a copy that did not finish: {}",
                text::path_for_log(leftover.string()), removed.error().text);
    } else if (*removed) {
      log::info(log::target::backup, "backups: removed {} left by a copy that did not finish",
                text::path_for_log(leftover.string()));
    }
  }
}

// Copies the database page by page into `copy` and leaves it a self-contained file in the
// DELETE journal mode, with both connections closed.
Status copy_database(const std::filesystem::path& database, const std::filesystem::path& copy, SnapshotPacing pacing) {
  Connection source;
  if (auto opened = open_database(source, database, SQLITE_OPEN_READWRITE); !opened) return opened;
  // Made owner-only before SQLite opens it (an empty file is a new database to SQLite), which
  // then gives its journal the same rights.
  if (auto made =
          platform::WritableFile::for_path(copy, platform::WriteMode::replace, platform::FileAccess::owner_only);
      !made) {
    return fail("could not create " + copy.string() + ": " + made.error().text);
  }
  Connection target;
  if (auto opened = open_database(target, copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !opened) return opened;

  sqlite3_backup* backup = sqlite3_backup_init(target.handle, "main", source.handle, "main");
  if (backup == nullptr) return fail(target.message());
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, pacing.pages_per_step);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    // Pause between steps so another user of the database is never blocked for the whole copy.
    platform::pause_thread(pacing.pause);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) return fail(target.message());

  char* error = nullptr;
  if (sqlite3_exec(target.handle, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : target.message();
    sqlite3_free(error);
    return fail(std::move(message));
  }
  if (sqlite3_close_v2(target.handle) != SQLITE_OK) return fail(target.message());
  target.handle = nullptr;
  return {};
}

std::filesystem::path restoring_copy(const std::filesystem::path& database) {
  return with_extension(database, "sqlite3.restoring");
}

// The second half of a restore, once the whole copy is under its restoring name: a log or hot
// journal left by the failed migration belongs to the database being replaced (SQLite would
// replay it into the restored file and corrupt it), so the companions go first, for good,
// then the copy is renamed over the database.
Status put_restoring_copy_in_place(const std::filesystem::path& database) {
  for (const auto& companion : data_folder::sqlite_side_files(database).all()) {
    if (auto removed = remove_if_present(companion); !removed) return removed;
  }
  (void)platform::sync_folder(database.parent_path());
  return platform::rename_durably(restoring_copy(database), database);
}

}  // namespace

std::string snapshot_name(std::string_view version, std::chrono::system_clock::time_point when) {
  // fmt formats a system_clock time in the local zone; the name carries the UTC time.
  return fmt::format("{}-{:%Y%m%dT%H%M%S}Z.sqlite3", version, fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

Result<std::optional<std::filesystem::path>> take_snapshot(const std::filesystem::path& database,
                                                           const std::filesystem::path& backups_folder,
                                                           std::string_view version, SnapshotPacing pacing) {
  if (auto finished = finish_interrupted_restore(database); !finished) return std::unexpected(finished.error());
  if (!platform::path_exists(database)) return std::optional<std::filesystem::path>{};
  if (auto ready = platform::sqlite_library(); !ready) return std::unexpected(ready.error());

  if (auto created = platform::create_private_folder(backups_folder); !created) {
    return fail("could not create " + backups_folder.string() + ": " + created.error().text);
  }
  remove_leftovers_of_killed_copies(backups_folder);

  const auto snapshot = backups_folder / snapshot_name(version, platform::wall_clock_now());
  const auto copy = with_suffix(snapshot, copy_suffix);
  const auto made = [&]() -> Status {
    if (auto copied = copy_database(database, copy, pacing); !copied) return copied;
    if (auto synced = platform::sync_file(copy); !synced) return synced;
    return platform::rename_durably(copy, snapshot);
  }();
  if (!made) {
    (void)platform::remove_file(copy);
    (void)platform::remove_file(with_suffix(copy, "-journal"));
    return std::unexpected(made.error());
  }

  // Only now, with the new snapshot whole, does the oldest make room for it.
  if (auto pruned = prune_snapshots(backups_folder, snapshots_kept); !pruned) {
    log::warn(log::target::backup, "backups: could not prune after the backup: {}", pruned.error().text);
  }
  return std::optional<std::filesystem::path>{snapshot};
}

Status prune_snapshots(const std::filesystem::path& folder, std::size_t keep) {
  if (!platform::is_folder(folder)) return {};

  const auto entries = platform::list_folder(folder);
  if (!entries) return fail("could not list " + folder.string() + ": " + entries.error().text);
  std::vector<std::filesystem::path> snapshots;
  for (const auto& entry : *entries) {
    if (entry.is_folder) continue;
    const std::string name = entry.path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != "sqlite3") continue;
    snapshots.push_back(entry.path);
  }

  std::ranges::sort(snapshots, [](const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string name_a = a.filename().string();
    const std::string name_b = b.filename().string();
    const auto key_a = age_key(name_a);
    const auto key_b = age_key(name_b);
    if (key_a != key_b) return key_a < key_b;
    return a.native() < b.native();
  });

  for (std::size_t i = 0; i + keep < snapshots.size(); ++i) {
    if (auto removed = remove_if_present(snapshots[i]); !removed) return removed;
  }
  return {};
}

Status restore_snapshot(const std::filesystem::path& snapshot, const std::filesystem::path& database) {
  // The copy is complete and flushed before anything of the damaged database is touched: a
  // copy that fails (a full disk) leaves the rollback journal for SQLite to undo the migration.
  // Under its restoring name it is whole, so a restore cut short after that is finished by
  // the next start (finish_interrupted_restore).
  const auto restoring = restoring_copy(database);
  const auto partial = with_suffix(restoring, copy_suffix);
  if (auto copied = platform::copy_file_flushed(snapshot, partial, platform::FileAccess::owner_only); !copied) {
    (void)platform::remove_file(partial);
    return fail("could not copy " + snapshot.string() + " to " + restoring.string() + ": " + copied.error().text);
  }
  if (auto renamed = platform::rename_durably(partial, restoring); !renamed) {
    return fail("could not copy " + snapshot.string() + " to " + restoring.string() + ": " + renamed.error().text);
  }
  return put_restoring_copy_in_place(database);
}

Status finish_interrupted_restore(const std::filesystem::path& database) {
  const auto restoring = restoring_copy(database);
  if (auto removed = remove_if_present(with_suffix(restoring, copy_suffix)); !removed) return removed;
  if (!platform::path_exists(restoring)) return {};
  log::info(log::target::backup, "backups: finishing the restore of {} that was cut short",
            text::path_for_log(database.string()));
  return put_restoring_copy_in_place(database);
}

}  // namespace tavoro::backup

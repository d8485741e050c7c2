// Snapshots through SQLite's online backup interface.
#include "backup/snapshot.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/log.h"
#include "data_folder/data_folder.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/system.h"
#include "platform/system_library.h"

namespace tavoro::backup {
namespace {

constexpr std::size_t snapshots_kept_before_a_new_one = 4;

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

// Copies the file and flushes the copy to the disk. The copy is owner-only, like the database.
Status copy_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = platform::ReadableFile::for_path(from, platform::FinalLink::follow);
  if (!source) return std::unexpected(source.error());
  auto target = platform::WritableFile::for_path(to, platform::WriteMode::replace, platform::FileAccess::owner_only);
  if (!target) return std::unexpected(target.error());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto got = source->read_some(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto written = target->append(std::string_view(buffer.data(), *got)); !written) return written;
  }
  if (auto synced = target->sync(); !synced) return synced;
  return target->finish();
}

}  // namespace

std::string snapshot_name(std::string_view version, std::chrono::system_clock::time_point when) {
  // fmt formats a system_clock time in the local zone; the name carries the UTC time.
  return fmt::format("{}-{:%Y%m%dT%H%M%S}Z.sqlite3", version, fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

Result<std::optional<std::filesystem::path>> take_snapshot(const std::filesystem::path& database,
                                                           const std::filesystem::path& backups_folder,
                                                           std::string_view version, SnapshotPacing pacing) {
  if (!platform::path_exists(database)) return std::optional<std::filesystem::path>{};
  if (auto ready = platform::sqlite_library(); !ready) return std::unexpected(ready.error());

  if (auto created = platform::create_private_folder(backups_folder); !created) {
    return fail("could not create " + backups_folder.string() + ": " + created.error().text);
  }

  if (auto pruned = prune_snapshots(backups_folder, snapshots_kept_before_a_new_one); !pruned) {
    log::warn(log::target::backup, "backups: could not prune before the backup: {}", pruned.error().text);
  }

  const auto snapshot = backups_folder / snapshot_name(version, platform::wall_clock_now());

  Connection source;
  if (auto opened = open_database(source, database, SQLITE_OPEN_READWRITE); !opened)
    return std::unexpected(opened.error());
  // Made owner-only before SQLite opens it (an empty file is a new database to SQLite), which
  // then gives its journal the same rights.
  if (auto made =
          platform::WritableFile::for_path(snapshot, platform::WriteMode::replace, platform::FileAccess::owner_only);
      !made) {
    return fail("could not create " + snapshot.string() + ": " + made.error().text);
  }
  Connection copy;
  if (auto opened = open_database(copy, snapshot, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !opened)
    return std::unexpected(opened.error());

  sqlite3_backup* backup = sqlite3_backup_init(copy.handle, "main", source.handle, "main");
  if (backup == nullptr) return fail(copy.message());
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, pacing.pages_per_step);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    // Pause between steps so another user of the database is never blocked for the whole copy.
    platform::pause_thread(pacing.pause);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) return fail(copy.message());

  char* error = nullptr;
  if (sqlite3_exec(copy.handle, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : copy.message();
    sqlite3_free(error);
    return fail(std::move(message));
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
  const auto restoring = with_extension(database, "sqlite3.restoring");
  if (auto copied = copy_flushed(snapshot, restoring); !copied) {
    return fail("could not copy " + snapshot.string() + " to " + restoring.string() + ": " + copied.error().text);
  }
  // A log or hot journal left by the failed migration belongs to the database being replaced;
  // SQLite would replay it into the restored file and corrupt it.
  for (const auto& companion : data_folder::sqlite_side_files(database).all()) {
    if (auto removed = remove_if_present(companion); !removed) return removed;
  }
  return platform::rename_durably(restoring, database);
}

}  // namespace tavoro::backup

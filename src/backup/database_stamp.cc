/*
 * Builds a stamp from the size and change time of the database and of its write-ahead log, and
 * compares it with the stamp saved when a snapshot was taken to tell whether that snapshot still
 * matches the database.
 */
#include "backup/database_stamp.h"

#include <system_error>

#include "data_folder/data_folder.h"

namespace tavoro::backup {
namespace {

std::optional<DatabaseStamp::File> file_stamp(const std::filesystem::path& path) {
  std::error_code code;
  const auto changed = std::filesystem::last_write_time(path, code);
  if (code) return std::nullopt;
  const auto size = std::filesystem::file_size(path, code);
  if (code) return std::nullopt;
  return DatabaseStamp::File{changed, size};
}

}  // namespace

std::optional<DatabaseStamp> database_stamp(const std::filesystem::path& database) {
  const auto main = file_stamp(database);
  if (!main) return std::nullopt;
  // A missing or unreadable -wal gives an absent log stamp, so a log that appears later changes
  // the stamp.
  return DatabaseStamp{*main, file_stamp(data_folder::sqlite_side_files(database).wal)};
}

std::optional<std::filesystem::path> unchanged_snapshot(const std::optional<TakenSnapshot>& last,
                                                        const std::filesystem::path& database) {
  if (!last) return std::nullopt;
  const auto now = database_stamp(database);
  if (!now || *now != last->stamp) return std::nullopt;
  std::error_code code;
  if (!std::filesystem::is_regular_file(last->path, code)) return std::nullopt;
  return last->path;
}

}  // namespace tavoro::backup

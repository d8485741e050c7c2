// The data folder: its eleven-path layout, the folders the shell creates at start-up and
// the per-machine secret key. Called on the main thread during start-up; the layout is
// read-only afterwards.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace tavoro::data_folder {

struct DataFolderLayout {
  std::filesystem::path root;
  std::filesystem::path backups;
  std::filesystem::path logs;
  std::filesystem::path media;
  std::filesystem::path database;         // pos.sqlite3
  std::filesystem::path secret_key;       // secret_key
  std::filesystem::path manifest_seen;    // manifest-seen.json
  std::filesystem::path machine_id;       // machine-id
  std::filesystem::path database_config;  // database.json
  std::filesystem::path start_over;       // start-over
  std::filesystem::path cloud;            // cloud.json
  std::filesystem::path updates;          // updates: the downloaded installer
};

// The files SQLite keeps beside a database file: its write-ahead log, its shared-memory index
// and its rollback journal. Whoever replaces or removes the database removes these with it, so
// nothing stale is replayed into the file that takes its place.
struct SqliteSideFiles {
  std::filesystem::path wal;
  std::filesystem::path shm;
  std::filesystem::path journal;

  std::array<std::filesystem::path, 3> all() const { return {wal, shm, journal}; }
};
SqliteSideFiles sqlite_side_files(const std::filesystem::path& database);

// The layout under a data folder. Pure; touches nothing on disk.
DataFolderLayout data_folder_layout(const std::filesystem::path& root);

// The per-user data root joined with the application identifier.
Result<std::filesystem::path> resolve_data_folder();

// Creates root, backups, logs and media with any missing parents; the first failure ends it.
Status create_data_folders(const DataFolderLayout& layout);

// Reads the secret key, creating a new one (64 random bytes as 128 lower-case hexadecimal
// characters, owner-only) when the file is missing. Errors carry their message text
// ("secret_key too short").
Result<std::string> load_secret_key(const std::filesystem::path& secret_key_path);

}  // namespace tavoro::data_folder

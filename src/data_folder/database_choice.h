// Which database the till uses: this machine's SQLite file or a PostgreSQL server named in
// database.json. Pure readers and writers; the current choice lives in Environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"

namespace tavoro::data_folder {

struct LocalDatabase {
  bool operator==(const LocalDatabase&) const = default;
};

struct NetworkDatabase {
  std::string host;    // never empty, trimmed
  std::uint16_t port;  // 1..65535
  // The till account's password when database.json gives one ("password"); otherwise the
  // shop's standard account password of the build is used. Never logged or displayed.
  std::optional<std::string> password;
  bool operator==(const NetworkDatabase&) const = default;
};

using DatabaseChoice = std::variant<LocalDatabase, NetworkDatabase>;

// "Local", or Network { host: "db1", port: 5432 } with " and \ in the host escaped.
std::string display_text(const DatabaseChoice& choice);

// Never fails: every problem yields Local (some with a warning in the log).
DatabaseChoice read_database_choice(const std::filesystem::path& database_json);

// Replaces database.json with exactly {"mode": "local"}.
// Error: "could not write database.json: {system message}".
Status write_local_choice(const std::filesystem::path& database_json);

// POS_DATABASE_URL for a choice: sqlite:///{path with forward slashes} or
// postgres://tavoro_pos:{password}@{host}:{port}/pos.
std::string database_url_for(const DatabaseChoice& choice, const std::filesystem::path& database_file);

}  // namespace tavoro::data_folder

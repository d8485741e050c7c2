// The helper programs and the token store the till server is told about (POS_PDF_PRINT_HELPER,
// POS_PG_DUMP, CLOUD_TOKEN_STORE): looked for once at start-up on the main thread, then fixed
// for the run and read by any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/secret_store.h"

namespace tavoro::till_server {

struct TillTools {
  std::filesystem::path pdf_print_helper;
  std::filesystem::path pg_dump;
  platform::SecretStore token_store = platform::SecretStore::file;
  bool operator==(const TillTools&) const = default;
};

// The programs a resource folder ships (runtime.h names them).
TillTools shipped_tools(const std::filesystem::path& resource_folder, platform::SecretStore token_store);

// The pg_dump to name: the shipped one when a release has it, else the installed PostgreSQL
// client's; with neither, the shipped path, so the till server's own message names what is missing.
std::filesystem::path choose_pg_dump(const std::filesystem::path& shipped, bool shipped_exists,
                                     const std::optional<std::filesystem::path>& installed);

// The token store of a data folder, chosen at its first start and kept: the record "token-store"
// in the data folder holds its name, so that the till's tokens never split between two stores
// when the keyring answers at one start and not at the next. `probe` asks the session which
// store it offers (platform::available_secret_store); it is asked only at the first start and
// to check that a remembered system store is reachable. Logs "till server token store: {name}",
// and a warning when the remembered store is not reachable or the record cannot be kept.
platform::SecretStore decide_token_store(const std::filesystem::path& data_folder,
                                         const std::function<platform::SecretStore()>& probe);

// The record's path in a data folder.
std::filesystem::path token_store_record(const std::filesystem::path& data_folder);

// Looks at the resource folder, the installed PostgreSQL clients and the token store of the
// data folder (decide_token_store). Logs a warning when no pg_dump exists.
TillTools find_till_tools(const std::filesystem::path& resource_folder, const std::filesystem::path& data_folder);

// CLOUD_TOKEN_STORE: "dpapi", "secret-service" or "file".
std::string_view token_store_name(platform::SecretStore store);

}  // namespace tavoro::till_server

// Finding the till server's helper programs and token store at start-up (main thread).
#include "till_server/till_tools.h"

#include <chrono>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/postgresql_client.h"
#include "till_server/runtime.h"

namespace tavoro::till_server {
namespace {

constexpr auto target = log::target::backend;

// A keyring that has not answered in this time is not waited for: at a data folder's first start
// the file is chosen, later the remembered keyring is reported as not reachable.
constexpr std::chrono::milliseconds secret_store_time_limit{1000};

// More than any store's name and a line end: a longer record names no store.
constexpr std::size_t longest_record = 64;

// Maps a trimmed record back to a store by comparing it with token_store_name of each of the three
// stores; any other text, such as "vault", gives nullopt.
std::optional<platform::SecretStore> store_named(std::string_view name) {
  for (const auto store :
       {platform::SecretStore::dpapi, platform::SecretStore::secret_service, platform::SecretStore::file}) {
    if (name == token_store_name(store)) return store;
  }
  return std::nullopt;
}

}  // namespace

TillTools shipped_tools(const std::filesystem::path& resource_folder, platform::SecretStore token_store) {
  return {shipped_pdf_print_helper(resource_folder), shipped_pg_dump(resource_folder), token_store};
}

std::filesystem::path choose_pg_dump(const std::filesystem::path& shipped, bool shipped_exists,
                                     const std::optional<std::filesystem::path>& installed) {
  // The shipped path wins when it exists, and also when nothing is installed; only a missing
  // shipped file together with an installed client gives the installed path.
  if (shipped_exists || !installed) return shipped;
  return *installed;
}

std::filesystem::path token_store_record(const std::filesystem::path& data_folder) {
  return data_folder / "token-store";
}

platform::SecretStore decide_token_store(const std::filesystem::path& data_folder,
                                         const std::function<platform::SecretStore()>& probe) {
  const auto record = token_store_record(data_folder);
  std::error_code looked;
  // Only an entry that does not exist at all counts as a first start; symlink_status does not
  // follow links, and a failure to inspect gives the type none, which goes on to the reading path
  // below.
  if (std::filesystem::symlink_status(record, looked).type() == std::filesystem::file_type::not_found) {
    const auto chosen = probe();
    const std::string name(token_store_name(chosen));
    // The record is written through a temporary file that replaces it, readable by the owner only;
    // when this fails only a warning is logged and the chosen store is still used.
    if (auto written = platform::write_file_replacing(record, data_folder / "token-store.tmp", name + "\n",
                                                      platform::FileAccess::owner_only);
        !written) {
      log::warn(target, "the token store could not be recorded in {} ({}): it is chosen again at the next start",
                text::path_for_log(record.string()), written.error().text);
    }
    log::info(target, "till server token store: {} (chosen for this data folder)", name);
    return chosen;
  }
  const auto remembered = platform::read_file(record, longest_record);
  // Surrounding whitespace is trimmed, so " secret-service " names secret-service; a failed read
  // and an unknown name both end here as nullopt.
  const auto known = remembered ? store_named(text::trim_ascii_whitespace(*remembered)) : std::nullopt;
  if (!known) {
    // An unusable record costs one probe at every start, since it is neither replaced nor deleted.
    const auto chosen = probe();
    log::warn(target, "the token store record {} cannot be used ({}): this run uses {} and leaves the record as it is",
              text::path_for_log(record.string()), remembered ? "it names no known store" : remembered.error().text,
              token_store_name(chosen));
    return chosen;
  }
  // The file store is always there; a system store may not be running yet (a start at login).
  if (*known != platform::SecretStore::file && probe() != *known) {
    log::warn(target,
              "the remembered token store {} is not reachable: the till server keeps using it and cannot "
              "read or save its cloud tokens until it answers",
              token_store_name(*known));
  }
  log::info(target, "till server token store: {}", token_store_name(*known));
  return *known;
}

TillTools find_till_tools(const std::filesystem::path& resource_folder, const std::filesystem::path& data_folder) {
  // The probe handed in waits at most secret_store_time_limit for the session's answer.
  TillTools tools = shipped_tools(resource_folder, decide_token_store(data_folder, [] {
                                    return platform::available_secret_store(secret_store_time_limit);
                                  }));
  std::error_code ignored;
  // Errors are ignored: a path that cannot be inspected, or that is a directory, counts as not
  // shipped.
  const bool shipped = std::filesystem::is_regular_file(tools.pg_dump, ignored);
  std::optional<std::filesystem::path> installed;
  if (!shipped) {
    // Installed clients are listed only when no pg_dump is shipped; a listing failure is logged
    // and treated as none installed.
    auto found = platform::installed_pg_dump();
    if (found)
      installed = *found;
    else
      log::warn(target, "the installed PostgreSQL clients cannot be listed: {}", found.error().text);
  }
  if (!shipped && !installed) {
    log::warn(target,
              "no pg_dump in {} nor among the installed PostgreSQL clients: the till server cannot dump "
              "a database server",
              tools.pg_dump.string());
  }
  tools.pg_dump = choose_pg_dump(tools.pg_dump, shipped, installed);
  return tools;
}

std::string_view token_store_name(platform::SecretStore store) {
  switch (store) {
    case platform::SecretStore::dpapi:
      return "dpapi";
    case platform::SecretStore::secret_service:
      return "secret-service";
    case platform::SecretStore::file:
      return "file";
  }
  // Reached only for a value outside the three enumerators, which is then named as the file store.
  return "file";
}

}  // namespace tavoro::till_server

// Finding the till server's helper programs and token store at start-up.
#include "till_server/till_tools.h"

#include <chrono>
#include <system_error>

#include "common/log.h"
#include "platform/postgresql_client.h"
#include "till_server/runtime.h"

namespace tavoro::till_server {
namespace {

constexpr auto target = log::target::backend;

// A keyring that has not answered in this time is not waited for: start-up goes on with the file.
constexpr std::chrono::milliseconds secret_store_time_limit{1000};

}  // namespace

TillTools shipped_tools(const std::filesystem::path& resource_folder, platform::SecretStore token_store) {
  return {shipped_pdf_print_helper(resource_folder), shipped_pg_dump(resource_folder), token_store};
}

std::filesystem::path choose_pg_dump(const std::filesystem::path& shipped, bool shipped_exists,
                                     const std::optional<std::filesystem::path>& installed) {
  if (shipped_exists || !installed) return shipped;
  return *installed;
}

TillTools find_till_tools(const std::filesystem::path& resource_folder) {
  TillTools tools = shipped_tools(resource_folder, platform::available_secret_store(secret_store_time_limit));
  std::error_code ignored;
  const bool shipped = std::filesystem::is_regular_file(tools.pg_dump, ignored);
  const auto installed = shipped ? std::nullopt : platform::installed_pg_dump();
  if (!shipped && !installed) {
    log::warn(target, "no pg_dump in {} nor among the installed PostgreSQL clients: the till server cannot dump "
              "a database server", tools.pg_dump.string());
  }
  tools.pg_dump = choose_pg_dump(tools.pg_dump, shipped, installed);
  log::info(target, "till server token store: {}", token_store_name(tools.token_store));
  return tools;
}

std::string_view token_store_name(platform::SecretStore store) {
  switch (store) {
    case platform::SecretStore::dpapi: return "dpapi";
    case platform::SecretStore::secret_service: return "secret-service";
    case platform::SecretStore::file: return "file";
  }
  return "file";
}

}  // namespace tavoro::till_server

// Which helper programs and token store the till server is told about.
#include "till_server/till_tools.h"

#include <gtest/gtest.h>

namespace tavoro::till_server {
namespace {

TEST(TillTools, the_shipped_pg_dump_wins_then_the_installed_client_then_the_expected_path) {
  const std::filesystem::path shipped = "/opt/tavoro/tools/pg/pg_dump";
  const std::filesystem::path installed = "/usr/lib/postgresql/15/bin/pg_dump";
  struct Case {
    bool shipped_exists;
    std::optional<std::filesystem::path> installed;
    std::filesystem::path chosen;
  };
  const Case cases[] = {
      {true, installed, shipped},
      {true, std::nullopt, shipped},
      {false, installed, installed},
      {false, std::nullopt, shipped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_pg_dump(shipped, c.shipped_exists, c.installed), c.chosen)
        << c.shipped_exists << " " << c.installed.value_or("none");
  }
}

TEST(TillTools, token_stores_have_the_names_the_till_server_knows) {
  EXPECT_EQ(token_store_name(platform::SecretStore::dpapi), "dpapi");
  EXPECT_EQ(token_store_name(platform::SecretStore::secret_service), "secret-service");
  EXPECT_EQ(token_store_name(platform::SecretStore::file), "file");
}

}  // namespace
}  // namespace tavoro::till_server

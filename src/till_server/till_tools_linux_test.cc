// Which helper programs a Linux resource folder ships.
#include "till_server/till_tools.h"

#include <gtest/gtest.h>

namespace tavoro::till_server {
namespace {

TEST(TillTools, a_resource_folder_ships_print_pdf_and_pg_dump_in_tools) {
  const auto tools = shipped_tools("/opt/tavoro", platform::SecretStore::secret_service);
  EXPECT_EQ(tools.pdf_print_helper, "/opt/tavoro/tools/print-pdf");
  EXPECT_EQ(tools.pg_dump, "/opt/tavoro/tools/pg/pg_dump");
  EXPECT_EQ(tools.token_store, platform::SecretStore::secret_service);
}

}  // namespace
}  // namespace tavoro::till_server

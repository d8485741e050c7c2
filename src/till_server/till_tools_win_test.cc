// Windows: the till server's token store on a fresh data folder is the user's own DPAPI.
#include "till_server/till_tools.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/temp_folder.h"

namespace tavoro::till_server {
namespace {

TEST(TillToolsOnWindows, a_fresh_data_folder_gets_dpapi_and_keeps_the_choice) {
  tavoro::testing::TempFolder data;
  tavoro::testing::TempFolder resources;
  log::Capture capture;
  EXPECT_EQ(find_till_tools(resources.path(), data.path()).token_store, platform::SecretStore::dpapi);
  EXPECT_EQ(tavoro::testing::read_file(token_store_record(data.path())), "dpapi\n");
  EXPECT_TRUE(capture.contains("[INFO] till server token store: dpapi (chosen for this data folder)"))
      << ::testing::PrintToString(capture.lines());
}

}  // namespace
}  // namespace tavoro::till_server

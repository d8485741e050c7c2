// Start over on Linux: what the marker wipes, and what a failure to remove a file does (the
// Windows tree checks its own texts in till_server/server_process_win_test.cc).
#include "data_folder/start_over.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/temp_folder.h"

namespace tavoro::data_folder {
namespace {

using testing::TempFolder;
using testing::write_file;

class StartOver : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(create_data_folders(m_layout).has_value()); }
  const DataFolderLayout& layout() const { return m_layout; }
  TempFolder temp;
  DataFolderLayout m_layout = data_folder_layout(temp / "data");
  log::Capture capture;
};

TEST_F(StartOver, without_the_marker_nothing_happens) {
  write_file(layout().database, "db");
  write_file(layout().database_config, "{}");
  EXPECT_FALSE(apply_start_over(layout()));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(std::filesystem::exists(layout().database));
  EXPECT_TRUE(std::filesystem::exists(layout().database_config));
}

TEST_F(StartOver, removes_the_till_data_and_the_marker_and_keeps_everything_else) {
  write_file(layout().start_over, "");
  write_file(layout().database, "db");
  write_file(layout().database_config, "{}");
  write_file(layout().secret_key, "key");
  write_file(layout().machine_id, "id");
  write_file(layout().backups / "1.4.2-snapshot.sqlite3", "snap");
  EXPECT_TRUE(apply_start_over(layout()));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[INFO] start over: removed " + layout().database.string(),
                                      "[INFO] start over: removed " + layout().database_config.string(),
                                      "[INFO] start over: this machine's own data was wiped; the wizard comes back"}));
  for (const auto& gone : {layout().start_over, layout().database, layout().database_config}) {
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  }
  for (const auto& kept : {layout().secret_key, layout().machine_id, layout().backups / "1.4.2-snapshot.sqlite3"}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
}

// A stale rollback journal left beside the wiped database would be replayed into the new one.
TEST_F(StartOver, removes_the_database_with_its_three_side_files_then_the_settings_in_order) {
  const std::filesystem::path files[] = {layout().database,
                                         layout().database.string() + "-wal",
                                         layout().database.string() + "-shm",
                                         layout().database.string() + "-journal",
                                         layout().database_config,
                                         layout().cloud};
  write_file(layout().start_over, "");
  std::vector<std::string> expected;
  for (const auto& file : files) {
    write_file(file, "x");
    expected.push_back("[INFO] start over: removed " + file.string());
  }
  expected.push_back("[INFO] start over: this machine's own data was wiped; the wizard comes back");
  EXPECT_TRUE(apply_start_over(layout()));
  EXPECT_EQ(capture.lines(), expected);
}

TEST_F(StartOver, a_file_that_cannot_be_removed_is_a_warning_and_the_rest_still_goes) {
  write_file(layout().start_over, "");
  std::filesystem::create_directories(layout().database.string() + "-wal");  // unlink refuses a folder
  write_file(layout().cloud, "{}");
  EXPECT_TRUE(apply_start_over(layout()));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "[WARN] start over: could not remove " + layout().database.string() + "-wal: Is a directory",
                "[INFO] start over: removed " + layout().cloud.string(),
                "[INFO] start over: this machine's own data was wiped; the wizard comes back"}));
  EXPECT_FALSE(std::filesystem::exists(layout().start_over));
}

TEST_F(StartOver, a_marker_that_cannot_be_removed_repeats_the_wipe_next_time) {
  std::filesystem::create_directories(layout().start_over / "stuck");
  for (int round = 0; round < 2; ++round) {
    write_file(layout().database, "db");
    log::Capture one;
    EXPECT_TRUE(apply_start_over(layout()));
    EXPECT_EQ(one.lines(), (std::vector<std::string>{
                               "[INFO] start over: removed " + layout().database.string(),
                               "[WARN] start over: could not remove the marker: Is a directory",
                               "[INFO] start over: this machine's own data was wiped; the wizard comes back"}));
  }
}

}  // namespace
}  // namespace tavoro::data_folder

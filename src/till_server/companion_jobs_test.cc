/*
 * Drives the companion jobs against a fake Python script that the fixture writes. It checks their
 * exact log lines, the arguments and job name passed through, and that the sync thread picks up a
 * database choice replaced between runs.
 */
#include "till_server/companion_jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/eventually.h"
#include "tests/support/till_folders.h"

namespace tavoro::till_server {
namespace {

using testing::read_file;
using testing::TillFolders;
using testing::write_file;

TEST(ExitStatusText, shows_the_exit_code_or_the_signal) {
  EXPECT_EQ(exit_status_text(platform::ExitStatus::exited(0)), "exit code: 0");
  EXPECT_EQ(exit_status_text(platform::ExitStatus::exited(255)), "exit code: 255");
  EXPECT_EQ(exit_status_text(platform::ExitStatus::signalled(11)), "exit code: signal 11");
  // 0x80000000 is the smallest code printed in hex; 0x7fffffff, one below it, stays decimal.
  EXPECT_EQ(exit_status_text(platform::ExitStatus::exited(static_cast<int>(0xc0000005u))), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(platform::ExitStatus::exited(static_cast<int>(0x80000000u))), "exit code: 0x80000000");
  EXPECT_EQ(exit_status_text(platform::ExitStatus::exited(0x7fffffff)), "exit code: 2147483647");
}

class CompanionJobs : public ::testing::Test {
 protected:
  TillFolders folders;
  log::Capture capture;
};

TEST_F(CompanionJobs, daily_backup_logs_its_outcome) {
  struct Case {
    const char* script;
    std::string line;
  } cases[] = {
      {"printf '  backup written  \\n'; echo noise >&2; exit 0", "[INFO] backup written"},
      {"exit 0", "[INFO] "},
      {"echo out; printf 'disk full\\r\\n' >&2; exit 2", "[WARN] daily backup failed: disk full\r\n"},
      {"printf 'bad \\377\\n' >&2; kill -9 $$", "[WARN] daily backup failed: bad \xef\xbf\xbd\n"},
  };
  // Each case has its own capture. On success the output is trimmed and stderr ignored; on failure
  // stderr is kept raw with its \r\n, and an invalid byte becomes the replacement character.
  for (const auto& c : cases) {
    folders.fake_python(c.script);
    log::Capture one;
    run_daily_backup(*folders.environment());
    EXPECT_EQ(one.lines(), std::vector<std::string>{c.line}) << c.script;
  }
}

TEST_F(CompanionJobs, daily_backup_runs_backup_db_if_stale_as_the_backup_job) {
  // The fake echoes its arguments and POS_LOG_NAME, so the info line shows the manage.py arguments
  // followed by the job name.
  folders.fake_python("echo \"$* $POS_LOG_NAME\"");
  run_daily_backup(*folders.environment());
  EXPECT_TRUE(capture.contains("[INFO] manage.py backup_db --if-stale backup"));
}

TEST_F(CompanionJobs, jobs_that_cannot_start_are_logged_as_warnings) {
  // Without a fake Python the interpreter path is missing, so each job logs one warning with the
  // system's message.
  const std::string missing = (folders.resources() / "python/bin/python3").string() + ": No such file or directory";
  run_daily_backup(*folders.environment());
  run_cloud_sync(*folders.environment());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[WARN] daily backup could not start: " + missing,
                                                       "[WARN] cloud_sync failed to start: " + missing}));
}

TEST_F(CompanionJobs, cloud_sync_logs_how_it_ended) {
  const std::string record = folders.temp("ran").string();
  struct Case {
    std::string script;
    std::string line;
  } cases[] = {
      {"echo \"$* $POS_LOG_NAME\" > " + record + "; echo ignored; exit 0", "[INFO] cloud_sync exited exit code: 0"},
      {"exit 3", "[INFO] cloud_sync exited exit code: 3"},
      {"kill -9 $$", "[INFO] cloud_sync exited exit code: signal 9"},
  };
  // Cloud sync's output goes to the null device, so "ignored" never reaches the log; only the
  // first case writes the record file checked afterwards.
  for (const auto& c : cases) {
    folders.fake_python(c.script);
    log::Capture one;
    run_cloud_sync(*folders.environment());
    EXPECT_EQ(one.lines(), std::vector<std::string>{c.line}) << c.script;
  }
  EXPECT_EQ(read_file(record), "manage.py cloud_sync cloud_sync\n");
}

TEST_F(CompanionJobs, cloud_sync_thread_runs_again_a_period_after_each_run_with_the_current_choice) {
  const auto urls = folders.temp("urls");
  folders.fake_python("echo \"$POS_DATABASE_URL\" >> " + urls.string());
  auto environment = folders.environment();
  const auto lines_written = [&] {
    const std::string text = read_file(urls);
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto wait_for_lines = [&](long count) {
    tavoro::testing::eventually([&] { return lines_written() >= count; }, std::chrono::seconds(60),
                                std::chrono::milliseconds(5));
  };
  {
    // The short period keeps the second run near; nullptr runs it outside any job.
    std::jthread thread(cloud_sync_thread, environment, std::chrono::milliseconds(300), nullptr);
    wait_for_lines(1);
    // Replacing the choice between runs shows that each run reads the current URL.
    environment->replace_database_choice(data_folder::NetworkDatabase{"db1", 5432, std::string("pw")});
    wait_for_lines(2);
  }  // asks the thread to stop and joins it
  // The first line is the local sqlite URL of the starting choice, the second the network URL with
  // its password.
  EXPECT_EQ(read_file(urls),
            "sqlite:///" + folders.layout().database.string() + "\npostgres://tavoro_pos:pw@db1:5432/pos\n");
}

}  // namespace
}  // namespace tavoro::till_server

// The launch sequence and the page commands against the real till server (demo/till-server)
// and a fake window: what the window is asked to show, what the log says, what is on disk.
#include "shell/launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "fonts/commands.h"
#include "platform/tcp.h"
#include "shell/commands.h"
#include "shell/main_window.h"
#include "shell/trouble_pages.h"
#include "tests/support/eventually.h"
#include "tests/support/http_test_server.h"
#include "tests/support/till_session_fixture.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// SetUp runs the fixture's own setup before make_build_environment, so the build environment is
// made inside the temporary layout the fixture has just prepared; each test below then drives
// launch_now, relaunch or the commands against that layout.
class LaunchTest : public testing::TillSessionFixture {
 protected:
  void SetUp() override {
    TillSessionFixture::SetUp();
    make_build_environment();
  }

  // Lists only the files ending in .sqlite3 directly inside layout.backups, with no recursion.
  // directory_iterator gives no fixed order, so callers rely only on the count, or on the single
  // entry when there is exactly one.
  std::vector<std::filesystem::path> snapshots() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(layout.backups))
      if (entry.path().extension() == ".sqlite3") found.push_back(entry.path());
    return found;
  }
};

// The first launch has no database to copy, so it creates pos.sqlite3 without a snapshot. The
// second launch, a relaunch asked for by a page, finds that database and copies it once into the
// backups folder.
TEST_F(LaunchTest, a_fresh_local_launch_opens_the_till_and_a_second_one_takes_a_snapshot) {
  ASSERT_TRUE(launch_now());
  EXPECT_TRUE(state.till_up);
  EXPECT_EQ(last_navigation(), launch_address());
  EXPECT_TRUE(capture.contains("[INFO] the till is up on port " + std::to_string(environment->till_port())));
  EXPECT_TRUE(snapshots().empty()) << "no database before the first migration";
  EXPECT_TRUE(std::filesystem::exists(layout.database));
  // Every captured line is searched for the launch secret, so a message that printed a command
  // line or a request header holding the secret would fail here.
  for (const auto& line : capture.lines())
    EXPECT_EQ(line.find(environment->launch_secret()), std::string::npos) << line;

  // A relaunch stops the running server, re-reads the database choice and launches again, and the
  // log shows each of these steps.
  ASSERT_TRUE(relaunch(session(), RelaunchBy::page));
  EXPECT_TRUE(capture.contains("[INFO] the page asked for a restart"));
  EXPECT_TRUE(capture.contains("[INFO] the server was stopped"));
  EXPECT_TRUE(capture.contains("[INFO] database choice is now Local"));
  EXPECT_EQ(snapshots().size(), 1u);
}

// run_launch_thread is called twice in one test. The first call fails at the migration, and
// afterwards neither the cloud sync nor the after-first-launch callback has run. The second call
// succeeds, and both then happen.
TEST_F(LaunchTest, only_a_successful_first_launch_starts_the_cloud_sync_and_then_the_update_steps) {
  // The presence of demo-fail-migrate in the data root makes the migration fail.
  write_file(layout.root / "demo-fail-migrate", "no");
  bool update_steps = false;
  run_launch_thread(session(), [&] { update_steps = true; });
  EXPECT_TRUE(runner.started().empty());
  EXPECT_FALSE(update_steps);

  std::filesystem::remove(layout.root / "demo-fail-migrate");
  run_launch_thread(session(), [&] { update_steps = true; });
  EXPECT_TRUE(state.till_up);
  // Exactly one entry: the cloud sync was started once, by the second run only, and the failed run
  // added nothing to the runner.
  EXPECT_EQ(runner.started(), std::vector<std::string>{work::cloud_sync});
  EXPECT_TRUE(update_steps);
}

// A database exists from the first launch, so the second launch takes a snapshot before migrating.
// The migration then damages the database and fails, and the snapshot must be copied back over it
// unchanged.
TEST_F(LaunchTest, a_failed_upgrade_puts_the_snapshot_back_byte_for_byte) {
  ASSERT_TRUE(launch_now());
  // The first server is stopped so that launch_now starts the whole sequence again, migration
  // included, over the existing database.
  stop_server(state);
  // demo-damage-migrate makes the migration change the database and then fail, so the restore has
  // a real change to undo.
  write_file(layout.root / "demo-damage-migrate", "half of the upgrade ran\n");

  EXPECT_FALSE(launch_now());
  EXPECT_FALSE(state.till_up);
  ASSERT_EQ(snapshots().size(), 1u);
  // On failure the message prints both sizes and whether a pos.sqlite3-wal file is left over. A
  // leftover write-ahead log would be replayed by SQLite onto the restored file.
  EXPECT_TRUE(read_file(layout.database) == read_file(snapshots()[0]))
      << "the database is the snapshot, byte for byte: " << read_file(layout.database).size() << " against "
      << read_file(snapshots()[0]).size() << " bytes; " << std::filesystem::exists(layout.root / "pos.sqlite3-wal");
  EXPECT_EQ(read_file(layout.database).find("Damaged by a failed upgrade"), std::string::npos);
  // The write-ahead log must be gone as well, or its pages would bring the damage back the next
  // time the database is opened.
  EXPECT_FALSE(std::filesystem::exists(layout.root / "pos.sqlite3-wal"));
  // The why parameter carries the full failure text, restore sentence included, with every byte
  // percent-encoded. The detail that follows is not checked here.
  EXPECT_TRUE(last_navigation().starts_with(
      "tavoro://pages.invalid/error.html?why=" +
      encode_every_byte("The upgrade failed. The previous database was restored.") + "&detail="))
      << last_navigation();
}

// A first migration has no snapshot behind it, so the reason is only "The upgrade failed. " and
// nothing is restored. The log line shows two spaces: the reason's trailing space, then the " | "
// separator.
TEST_F(LaunchTest, a_failed_first_migration_has_nothing_to_restore) {
  write_file(layout.root / "demo-fail-migrate", "A");
  write_file(layout.root / "demo-fail-migrate-stderr", "B");
  EXPECT_FALSE(launch_now());
  EXPECT_TRUE(capture.contains("[ERROR] start failed: The upgrade failed.  | A\nB"));
  EXPECT_EQ(last_navigation(),
            "tavoro://pages.invalid/error.html?why=" + encode_every_byte("The upgrade failed. ") + "&detail=%41%0A%42");
}

// The database server check runs before anything touches the disk. A refused connection therefore
// leaves no database file and no snapshot, and the offline page is shown instead of the error
// page.
TEST_F(LaunchTest, an_unreachable_database_server_shows_the_offline_page_and_touches_nothing) {
  // A port reported free is taken as one that nothing is listening on, so connecting to it is
  // refused.
  auto closed = till_server::find_free_port();
  ASSERT_TRUE(closed.has_value());
  environment->replace_database_choice(data_folder::NetworkDatabase{"127.0.0.1", *closed, {}});
  EXPECT_FALSE(launch_now());
  // check_database_server words its failure as "address:port: reason", using the last address it
  // tried.
  const std::string failure = "127.0.0.1:" + std::to_string(*closed) + ": Connection refused";
  EXPECT_TRUE(capture.contains("[ERROR] the database server does not answer: 127.0.0.1:" + std::to_string(*closed) +
                               " | " + failure));
  EXPECT_EQ(last_navigation(), "tavoro://pages.invalid/offline.html?host=" + encode_every_byte("127.0.0.1") +
                                   "&port=" + std::to_string(*closed) + "&detail=" + encode_every_byte(failure));
  EXPECT_FALSE(std::filesystem::exists(layout.database)) << "nothing was migrated";
  EXPECT_TRUE(snapshots().empty());
}

// The host comes from database.json and holds a newline followed by text shaped like a real log
// line. The log must escape the newline, while the offline page receives the host as it is.
TEST_F(LaunchTest, a_host_from_database_json_cannot_forge_a_log_line) {
  const std::string host = "db.invalid\n12:00:00 [INFO] the till is up on port 1";
  environment->replace_database_choice(data_folder::NetworkDatabase{host, 5432, {}});
  EXPECT_FALSE(launch_now());
  // Every message is written as one line of shell.log.
  for (const auto& message : capture.lines()) EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  // In this raw string, the backslash and the n are two separate characters. That is how the log
  // must show the newline.
  const std::string escaped = R"(db.invalid\n12:00:00 [INFO] the till is up on port 1)";
  const auto lines = capture.lines();
  // Only the start of the line is compared, because the resolver's reason at the end depends on
  // the system.
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
    return line.starts_with("[ERROR] the database server does not answer: " + escaped + ":5432 | " + escaped +
                            ":5432: ");
  })) << ::testing::PrintToString(lines);
  // The host parameter holds every byte of the raw host encoded, the newline included, and is
  // followed directly by the next parameter.
  EXPECT_NE(last_navigation().find("host=" + encode_every_byte(host) + "&"), std::string::npos)
      << "the offline page gets the host as it is";
}

// The health address never answers, so readiness times out after 2 s, with each probe attempt
// limited to 300 ms. The server must be stopped before the failure is logged.
TEST_F(LaunchTest, readiness_that_never_comes_stops_the_server_before_the_error_page) {
  // demo-hang-health makes the server's health address hang.
  write_file(layout.root / "demo-hang-health", "3600");
  launch_settings.readiness_seconds = 2;
  launch_settings.probe.attempt = 300ms;
  EXPECT_FALSE(launch_now());
  const auto lines = capture.lines();
  const auto stopped = std::ranges::find(lines, "[INFO] the server was stopped");
  const auto failed = std::ranges::find(
      lines, "[ERROR] start failed: The server did not become ready. | the server did not answer in 2 s");
  ASSERT_NE(stopped, lines.end());
  ASSERT_NE(failed, lines.end());
  // capture.lines() keeps the log's order, so comparing the two iterators shows that the stop was
  // logged first.
  EXPECT_LT(stopped, failed);
}

// The till port is already held by a listener that answers 200 to anything. The launch must notice
// that another program holds the port before it sends a single probe.
TEST_F(LaunchTest, a_till_port_another_program_took_first_gets_no_secret_and_the_till_is_not_shown) {
  // Bound before the till server starts, as a program of another account watching the till
  // server's command lines would; it answers the health address as a ready till would.
  testing::HttpTestServer squatter([](int, const auto&) { return testing::HttpTestServer::answer(200); });
  // The environment is made on the listener's port, so the till server cannot bind it, and
  // whatever answers on that port is not the till server.
  make_environment(std::filesystem::path(TAVORO_BINARY_DIR) / "shell", squatter.port(), data_folder::LocalDatabase{});
  EXPECT_FALSE(launch_now());
  // No request at all reached the listener, not even a health probe. The secret-bearing header was
  // therefore never sent to it.
  EXPECT_TRUE(squatter.requests().empty()) << "the launch secret went to " << squatter.requests().size() << " requests";
  EXPECT_FALSE(state.till_up);
  EXPECT_TRUE(last_navigation().starts_with("tavoro://pages.invalid/error.html?why=")) << last_navigation();
  EXPECT_TRUE(capture.contains("[ERROR] start failed: The server did not become ready. | the till server's port " +
                               std::to_string(squatter.port()) +
                               " is held by another program (another program of this user): the launch secret was "
                               "not sent"))
      << ::testing::PrintToString(capture.lines());
  for (const auto& line : capture.lines())
    EXPECT_EQ(line.find(environment->launch_secret()), std::string::npos) << line;
}

// A database is present, four backup-named copies of it are added, and the server is made to fail
// at every start. Five relaunches must remove none of the earlier copies.
TEST_F(LaunchTest, relaunches_asked_for_by_hand_keep_every_earlier_snapshot_while_the_database_is_unchanged) {
  ASSERT_TRUE(launch_now());
  stop_server(state);
  // The four names are only checked for survival; nothing in the test depends on what the names
  // say.
  const std::vector<std::string> earlier{"0.5.8-20260101T080000Z.sqlite3", "0.5.8-20260102T080000Z.sqlite3",
                                         "0.5.8-20260103T080000Z.sqlite3", "0.5.8-20260104T080000Z.sqlite3"};
  // Each copy has the same bytes as the current database.
  for (const auto& name : earlier) std::filesystem::copy_file(layout.database, layout.backups / name);
  // The presence of demo-fail-server makes every server start fail.
  write_file(layout.root / "demo-fail-server", "");
  // "Try again now" on the restarting page of a till server that fails at every start.
  for (int press = 0; press < 5; ++press) EXPECT_FALSE(relaunch(session(), RelaunchBy::page));
  for (const auto& name : earlier) EXPECT_TRUE(std::filesystem::exists(layout.backups / name)) << name;
  // Five presses minus the one relaunch that did take a snapshot leaves four "unchanged" lines.
  EXPECT_EQ(
      std::ranges::count_if(capture.lines(),
                            [](const std::string& line) {
                              return line.starts_with("[INFO] no new upgrade backup: the database is unchanged since ");
                            }),
      4)
      << "only the first relaunch took a snapshot";
}

// This test needs a database server at the port given in TAVORO_TEST_PG_PORT and is skipped
// without one. On a network choice, both the upgrade and the launch backups are skipped with their
// log reasons, and no local file or snapshot appears.
TEST_F(LaunchTest, the_till_runs_on_the_postgresql_server_without_snapshots) {
  const char* port = std::getenv("TAVORO_TEST_PG_PORT");
  if (port == nullptr) GTEST_SKIP() << "no PostgreSQL server for the tests (TAVORO_TEST_PG_PORT is not set)";
  // The port is spliced in unquoted, so database.json holds it as a JSON number.
  write_file(layout.database_config, std::string(R"({"mode": "network", "host": "127.0.0.1", "port": )") + port + "}");
  // The environment keeps its own copy of the choice, so the file is re-read before launching.
  till_server::reload_database_choice(*environment);
  ASSERT_TRUE(launch_now());
  EXPECT_TRUE(
      capture.contains("[INFO] no upgrade backup: the data is on a database server, whose own nightly backup is the "
                       "shop's cover for this migrate"));
  EXPECT_TRUE(capture.contains("[INFO] no launch backup: the database server takes the nightly backup"));
  EXPECT_FALSE(std::filesystem::exists(layout.database));
  EXPECT_TRUE(snapshots().empty());
}

// The port is granted and the commands are registered. session() is called last so that
// state.session is set before any command runs; the rejection test clears it to reach the "no
// environment yet" answer.
class CommandsTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    shell.grant_till_port(environment->till_port());
    register_commands(state, worker);
    session();
  }
  // The catalogue is declared before worker, so it is constructed first and is alive when worker
  // takes it by reference.
  fonts::FontCatalogue catalogue;
  fonts::FontWorker worker{catalogue};
};

// The launch fails against a closed port on a network choice. The window's URL is then set to the
// page that was shown, so the command comes from that page.
TEST_F(CommandsTest, use_local_database_writes_the_local_choice_and_relaunches_on_sqlite) {
  auto closed = till_server::find_free_port();
  write_file(layout.database_config,
             R"({"mode": "network", "host": "127.0.0.1", "port": )" + std::to_string(*closed) + "}");
  till_server::reload_database_choice(*environment);
  EXPECT_FALSE(launch_now());
  shell.main_window().set_current_url(last_navigation());

  const auto answer = shell.call("use_local_database");
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_TRUE(answer->is_null());
  // The command replaces the whole file with the local choice only.
  EXPECT_EQ(read_file(layout.database_config), R"({"mode": "local"})");
  // The command only queues work::retry; the relaunch happens when the test runs that work.
  ASSERT_EQ(runner.started(), std::vector<std::string>{work::retry});
  ASSERT_TRUE(runner.run(work::retry));
  EXPECT_TRUE(state.till_up);
  EXPECT_TRUE(capture.contains("[INFO] the offline page asked for this machine's own database"));
  EXPECT_TRUE(capture.contains("[INFO] database choice is now Local"));
  EXPECT_EQ(last_navigation(), launch_address());
}

// When database.json is a directory, the write fails with the system's reason and no retry is
// queued. With no session, use_local_database is refused, while retry_start still answers and its
// work does nothing.
TEST_F(CommandsTest, use_local_database_rejects_when_database_json_cannot_be_written_or_nothing_is_set_up) {
  std::filesystem::create_directory(layout.database_config);
  const auto answer = shell.call("use_local_database");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text, "could not write database.json: Is a directory");
  EXPECT_TRUE(runner.started().empty()) << "no retry starts";

  state.session.store(nullptr);
  const auto early = shell.call("use_local_database");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text, "no environment yet");
  ASSERT_TRUE(shell.call("retry_start").has_value());
  ASSERT_TRUE(runner.run(work::retry));
  EXPECT_FALSE(capture.contains("[INFO] the page asked for a restart")) << "the retry does nothing";
}

// The command answers and logs at once. The relaunch's own log line appears only after the runner
// carries out work::retry.
TEST_F(CommandsTest, retry_start_answers_at_once_and_relaunches_on_its_own_thread) {
  shell.main_window().set_current_url(page_origin);
  ASSERT_TRUE(shell.call("retry_start").has_value());
  EXPECT_TRUE(capture.contains("[INFO] the offline page asked to try again"));
  EXPECT_FALSE(capture.contains("[INFO] the page asked for a restart")) << "the answer does not wait for the relaunch";
  ASSERT_EQ(runner.started(), std::vector<std::string>{work::retry});
  ASSERT_TRUE(runner.run(work::retry));
  EXPECT_TRUE(state.till_up);
  EXPECT_TRUE(capture.contains("[INFO] the page asked for a restart"));
}

// app_quit is called from the till server's origin. It stops the server and exits the shell with
// code 0 within five seconds.
TEST_F(CommandsTest, app_quit_without_an_update_stops_the_till_server_and_exits_with_zero) {
  ASSERT_TRUE(launch_now());
  ASSERT_TRUE(
      shell.call("app_quit", window::Json::object(), "http://127.0.0.1:" + std::to_string(environment->till_port()))
          .has_value());
  EXPECT_EQ(shell.wait_for_exit(5s), 0);
  EXPECT_FALSE(state.till_up);
  EXPECT_TRUE(capture.contains("[INFO] the page asked the shell to quit"));
  EXPECT_TRUE(capture.contains("[INFO] the server was stopped"));
}

// With no pending update, the status is null and update_restart answers false. Once a pending
// update is stored, the status reports it, with the third field as auto: true. A restart whose
// installer cannot start answers false and turns auto to false.
TEST_F(CommandsTest, update_status_is_null_without_a_pending_update_and_restart_answers_false) {
  EXPECT_TRUE(shell.call("update_status")->is_null());
  EXPECT_EQ(shell.call("update_restart").value(), window::Json(false));
  EXPECT_FALSE(shell.exit_code().has_value());
  state.pending_update.load()->store(update::DownloadedUpdate{"1.4.0", temp / "missing-installer", true});
  EXPECT_EQ(shell.call("update_status")->dump(), R"({"version":"1.4.0","dismissible":true,"auto":true})");
  EXPECT_EQ(shell.call("update_restart").value(), window::Json(false));  // the installer cannot start
  EXPECT_EQ(shell.call("update_status")->dump(), R"({"version":"1.4.0","dismissible":true,"auto":false})");
}

TEST_F(CommandsTest, app_quit_with_a_pending_update_starts_its_installer_and_exits_with_zero) {
  ASSERT_TRUE(launch_now());
  const auto installer = temp / "Tavoro-POS-1.4.0-setup";
  const auto record = temp / "installer-arguments";
  // printf '%s|' writes each argument followed by a bar, so four arguments give four bar-ended
  // fields in the record file.
  write_file(installer, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + "'\n");
  std::filesystem::permissions(installer, std::filesystem::perms(0755));
  state.pending_update.load()->store(update::DownloadedUpdate{"1.4.0", installer, true});

  ASSERT_TRUE(shell.call("app_quit").has_value());
  EXPECT_EQ(shell.wait_for_exit(5s), 0);
  EXPECT_FALSE(state.till_up);
  EXPECT_TRUE(capture.contains("[INFO] the server was stopped"));
  // The installer runs on its own after the shell has exited, so the record is polled for until it
  // has content.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record) && !read_file(record).empty(); }));
  EXPECT_EQ(read_file(record), "/P|/UPDATE|/R|/ARGS|");
}

}  // namespace
}  // namespace tavoro::shell

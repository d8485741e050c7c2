// The launch sequence, the page commands and the till watch on Windows, with the Windows
// processes, job and HTTP client: a stand-in python\python.exe (stand_in_python) migrates and, as
// the till server's process, serves the health address on the till port. The real till
// server's tests run on Linux.
#include "shell/launch.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "fonts/commands.h"
#include "platform/win_support.h"
#include "shell/commands.h"
#include "shell/main_window.h"
#include "shell/till_watch.h"
#include "shell/trouble_pages.h"
#include "tests/support/eventually.h"
#include "tests/support/http_test_server.h"
#include "tests/support/listening_server.h"
#include "tests/support/stand_in_python.h"
#include "tests/support/till_session_fixture.h"
#include "tests/support/windows_processes.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::stand_in_python;

// A python.exe that migrates and backs up at once and, as the server, serves the till port
// until it is ended.
const std::vector<std::string> serving_python = {"if-arg", "daphne", "serve"};
// One that, as the server, runs without ever listening.
const std::vector<std::string> silent_python = {"if-arg", "daphne", "sleep", "60000"};

// Every test starts with readiness_seconds at 30 and an empty resources/app folder. Tests that
// want a quick time-out lower readiness after SetUp.
class WindowsLaunchTest : public testing::TillSessionFixture {
 protected:
  void SetUp() override {
    TillSessionFixture::SetUp();
    std::filesystem::create_directories(resources / "app");
    launch_settings.readiness_seconds = 30;
  }

  // A free till port for the stand-in to serve.
  void prepare() { make_environment(resources, till_server::find_free_port().value(), data_folder::LocalDatabase{}); }

  // The requests the stand-in server logged, one "METHOD /path" per line.
  std::vector<std::string> served_requests() {
    // Reads daphne.log from the logs folder and keeps only the lines that begin with "GET ", in
    // the order they were logged.
    std::vector<std::string> requests;
    std::istringstream log(testing::read_file(layout.logs / "daphne.log"));
    for (std::string line; std::getline(log, line);)
      if (line.starts_with("GET ")) requests.push_back(line);
    return requests;
  }

  // Built from the base fixture's temp, which is constructed before any member of this class.
  const std::filesystem::path resources = temp / "resources";
};

// The launch migrates, starts the server in the job and opens the till. Afterwards the job still
// reports the server as running.
TEST_F(WindowsLaunchTest, a_local_launch_migrates_starts_python_exe_in_the_job_and_opens_the_till) {
  prepare();
  stand_in_python(resources, serving_python);
  ASSERT_TRUE(launch_now()) << ::testing::PrintToString(capture.lines());
  EXPECT_TRUE(state.till_up);
  EXPECT_EQ(last_navigation(), launch_address());
  EXPECT_TRUE(capture.contains("[INFO] the till is up on port " + std::to_string(environment->till_port())));
  EXPECT_FALSE(state.backend.load()->server_gone());
  // The stand-in answers 200 only with its POS_LAUNCH_SECRET in X-Launch-Secret.
  EXPECT_EQ(served_requests(), std::vector<std::string>{"GET /healthz"});
  for (const auto& line : capture.lines())
    EXPECT_EQ(line.find(environment->launch_secret()), std::string::npos) << line;
}

// The server never listens, so readiness runs out after 1 s. The stop is logged before the
// failure, and the job then reports the server gone.
TEST_F(WindowsLaunchTest, readiness_that_never_comes_stops_the_server_before_the_error_page) {
  prepare();
  stand_in_python(resources, silent_python);
  launch_settings.readiness_seconds = 1;
  launch_settings.probe.attempt = 300ms;
  EXPECT_FALSE(launch_now());
  const auto lines = capture.lines();
  const auto stopped = std::ranges::find(lines, "[INFO] the server was stopped");
  const auto failed = std::ranges::find(
      lines, "[ERROR] start failed: The server did not become ready. | the server did not answer in 1 s");
  ASSERT_NE(stopped, lines.end()) << ::testing::PrintToString(lines);
  ASSERT_NE(failed, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_LT(stopped, failed);
  EXPECT_FALSE(state.till_up);
  EXPECT_TRUE(state.backend.load()->server_gone());
}

TEST_F(WindowsLaunchTest, a_till_port_another_program_took_first_gets_no_secret_and_the_till_is_not_shown) {
  // Skipped where the system does not report which process owns a listening port.
  if (!testing::listener_owners_reported()) GTEST_SKIP() << testing::listener_owners_unreported;
  testing::HttpTestServer squatter([](int, const auto&) { return testing::HttpTestServer::answer(200); });
  make_environment(resources, squatter.port(), data_folder::LocalDatabase{});
  stand_in_python(resources, silent_python);
  EXPECT_FALSE(launch_now());
  EXPECT_TRUE(squatter.requests().empty());
  EXPECT_FALSE(state.till_up);
  EXPECT_TRUE(last_navigation().starts_with("tavoro://pages.invalid/error.html?why=")) << last_navigation();
  // Only the start of the line is compared, because the owning process's details follow "(process
  // " and differ from run to run.
  const std::string failed = "[ERROR] start failed: The server did not become ready. | the till server's port " +
                             std::to_string(squatter.port()) + " is held by another program (process ";
  EXPECT_TRUE(std::ranges::any_of(capture.lines(), [&](const std::string& line) { return line.starts_with(failed); }))
      << ::testing::PrintToString(capture.lines());
}

// The server exits at once with the given code. The failure named is an early exit, not a
// readiness time-out.
TEST_F(WindowsLaunchTest, a_server_that_crashes_at_once_is_not_waited_for) {
  prepare();  // nothing answers: only the crash ends the wait before its limit
  stand_in_python(resources, {"if-arg", "daphne", "exit", "0xc0000005"});
  launch_settings.readiness_seconds = 60;
  EXPECT_FALSE(launch_now());
  EXPECT_TRUE(capture.contains(
      "[ERROR] start failed: The server did not become ready. | the server exited before it was ready"));
  EXPECT_TRUE(last_navigation().starts_with("tavoro://pages.invalid/error.html?why=")) << last_navigation();
}

TEST_F(WindowsLaunchTest, a_failed_first_migration_shows_its_output_and_has_nothing_to_restore) {
  prepare();
  // The migration writes to its output and its error output, then exits with 1.
  stand_in_python(resources, {"out", "1", "err", "1", "exit", "1"});
  EXPECT_FALSE(launch_now());
  EXPECT_TRUE(capture.contains("[ERROR] start failed: The upgrade failed.  | o\ne"));
  // The detail is the output, a newline, then the error output, each byte encoded: "o\ne" becomes
  // %6F%0A%65.
  EXPECT_EQ(last_navigation(),
            "tavoro://pages.invalid/error.html?why=" + encode_every_byte("The upgrade failed. ") + "&detail=%6F%0A%65");
  // An empty server_id means the launch stopped before any server was started.
  EXPECT_FALSE(state.backend.load()->server_id()) << "no server was started";
}

// A python folder with no python.exe makes starting the migration fail. The detail names the full
// path and the system's file-not-found text.
TEST_F(WindowsLaunchTest, without_python_exe_the_upgrade_fails_naming_its_windows_path) {
  prepare();
  std::filesystem::create_directories(resources / "python");
  EXPECT_FALSE(launch_now());
  const std::string detail = "could not start python: " + (resources / "python" / "python.exe").string() + ": " +
                             platform::win::system_message(ERROR_FILE_NOT_FOUND);
  // On Windows, path::string joins the parts with backslashes.
  EXPECT_TRUE(detail.find("\\python\\python.exe: ") != std::string::npos) << detail;
  EXPECT_TRUE(capture.contains("[ERROR] start failed: The upgrade failed.  | " + detail))
      << ::testing::PrintToString(capture.lines());
}

// The server ends on its own after a while with the given code. The watch must log that code, show
// the restarting page and bring the till up a second time.
TEST_F(WindowsLaunchTest, the_till_watch_restarts_a_server_that_crashed_and_logs_its_windows_exit_code) {
  prepare();
  stand_in_python(resources, {"if-arg", "daphne", "end-after", "2000", "0xc0000005", "serve"});
  ASSERT_TRUE(launch_now()) << ::testing::PrintToString(capture.lines());
  const std::string up = "[INFO] the till is up on port " + std::to_string(environment->till_port());
  {
    // The server is checked every 20 ms, while the health probe waits 60 s. The exit is therefore
    // seen by the server check, not by a failed probe.
    const WatchSettings watch{.server_check_interval = 20ms, .health_probe_interval = 60s};
    // Leaving the block destroys the jthread, which asks the watch to stop and joins it before the
    // log is examined.
    std::jthread watching([&](std::stop_token stop) { run_till_watch(stop, session(), watch); });
    EXPECT_TRUE(eventually([&] { return std::ranges::count(capture.lines(), up) >= 2; }, 30s))
        << ::testing::PrintToString(capture.lines());
  }
  EXPECT_TRUE(capture.contains("[WARN] the till server ended by itself (exit code: 0xc0000005); restarting it"))
      << ::testing::PrintToString(capture.lines());
  const auto navigations = shell.main_window().navigations();
  // The first restart shows the restarting page with attempt=0 and wait=0.
  EXPECT_NE(std::ranges::find(navigations, "tavoro://pages.invalid/restarting.html?attempt=0&wait=0"),
            navigations.end())
      << ::testing::PrintToString(navigations);
}

// Setup order: a free till port, a serving python.exe, the port grant, the commands, then the
// session, so a command can relaunch at once.
class WindowsCommandsTest : public WindowsLaunchTest {
 protected:
  void SetUp() override {
    WindowsLaunchTest::SetUp();
    prepare();
    stand_in_python(resources, serving_python);
    shell.grant_till_port(environment->till_port());
    register_commands(state, worker);
    session();
  }
  fonts::FontCatalogue catalogue;
  fonts::FontWorker worker{catalogue};
};

// On Windows, writing to a path that is a folder fails with access denied, and that system text is
// passed on to the page.
TEST_F(WindowsCommandsTest, use_local_database_rejects_with_the_systems_text_when_database_json_is_a_folder) {
  std::filesystem::create_directory(layout.database_config);
  const auto answer = shell.call("use_local_database");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text,
            "could not write database.json: " + platform::win::system_message(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(runner.started().empty()) << "no retry starts";
}

// A retry brings the till up in a real process. app_quit must then end that process and exit with
// 0.
TEST_F(WindowsCommandsTest, retry_start_relaunches_on_its_own_thread_and_app_quit_ends_the_server_with_zero) {
  shell.main_window().set_current_url(page_origin);
  ASSERT_TRUE(shell.call("retry_start").has_value());
  ASSERT_EQ(runner.started(), std::vector<std::string>{work::retry});
  ASSERT_TRUE(runner.run(work::retry));
  ASSERT_TRUE(state.till_up) << ::testing::PrintToString(capture.lines());
  // The process id is taken while the server runs, so its end can be checked after the shell has
  // exited.
  const auto server = state.backend.load()->server_id();
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(testing::process_running(*server));

  ASSERT_TRUE(
      shell.call("app_quit", window::Json::object(), "http://127.0.0.1:" + std::to_string(environment->till_port()))
          .has_value());
  EXPECT_EQ(shell.wait_for_exit(5s), 0);
  EXPECT_FALSE(state.till_up);
  EXPECT_TRUE(capture.contains("[INFO] the server was stopped"));
  // The process may still be running for a moment after the exit, so this is polled.
  EXPECT_TRUE(eventually([&] { return !testing::process_running(*server); }));
}

}  // namespace
}  // namespace tavoro::shell

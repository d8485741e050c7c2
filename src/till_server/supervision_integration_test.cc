// The supervision against the real demo till server (Django on Daphne, Debian's Python).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "data_folder/start_over.h"
#include "platform/postgresql_client.h"
#include "tests/support/eventually.h"
#include "tests/support/till_folders.h"
#include "till_server/backend.h"
#include "till_server/companion_jobs.h"
#include "till_server/readiness.h"
#include "till_server/server_process.h"
#include "till_server/till_tools.h"

namespace tavoro::till_server {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::ends_within;
using testing::read_file;
using testing::TillFolders;
using testing::write_file;

// The resource folder: the build's shell/ layout when it is there, otherwise one made of
// links to Debian's Python and the demo server's sources.
std::optional<std::filesystem::path> resource_folder(const TillFolders& folders) {
  // The build's shell folder is used only when it holds both the demo app's manage.py and a
  // python3; otherwise a folder is made from the source tree and the system python3, or the tests
  // are skipped when either is missing.
  const std::filesystem::path built = TAVORO_BINARY_DIR "/shell";
  if (std::filesystem::exists(built / "app/manage.py") && std::filesystem::exists(built / "python/bin/python3")) {
    return built;
  }
  const std::filesystem::path sources = TAVORO_SOURCE_DIR "/demo/till-server";
  if (!std::filesystem::exists(sources / "manage.py") || !std::filesystem::exists("/usr/bin/python3")) {
    return std::nullopt;
  }
  // Links rather than copies: python/bin/python3 points at /usr/bin/python3 and app at the demo
  // sources, giving the same two paths that are checked in the build's folder.
  const auto made = folders.temp("shell");
  std::filesystem::create_directories(made / "python/bin");
  std::filesystem::create_symlink("/usr/bin/python3", made / "python/bin/python3");
  std::filesystem::create_directory_symlink(sources, made / "app");
  return made;
}

class RealTillServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP here ends SetUp and the test body is not run, so every test below can rely on
    // resources, port and environment being set.
    auto found = resource_folder(folders);
    if (!found) GTEST_SKIP() << "the demo till server is not laid out (demo/till-server, python3)";
    resources = *found;
    // value() throws when no free port is found, which fails the test rather than skipping it.
    port = find_free_port().value();
    environment = folders.environment(port, 0, resources);
  }

  // Creates a file named `name` in the data folder's root; the tests below use such files
  // (demo-fail-migrate, demo-slow-ready, demo-redirect-health) to change how the demo server
  // behaves.
  void switch_on(std::string_view name, std::string_view content = "") const {
    write_file(folders.layout().root / name, content);
  }

  // Starts the server into the Backend, ready to be probed.
  void start() {
    // A failed assertion here returns from start() alone, not from the calling test; gtest still
    // marks the test as failed.
    auto server = start_server(*environment, backend.job());
    ASSERT_TRUE(server) << server.error().text;
    backend.store(std::move(*server));
  }

  TillFolders folders;
  std::filesystem::path resources;
  std::uint16_t port = 0;
  std::shared_ptr<Environment> environment;
  // Made with a job of its own when the fixture is constructed, before SetUp runs; value() throws
  // if no job can be created.
  Backend backend{create_job().value()};
};

TEST_F(RealTillServer, migration_creates_the_database_and_a_refused_one_reports_output_and_error) {
  // The first migration must create the database file in the data folder's layout.
  ASSERT_TRUE(run_migration(*environment));
  EXPECT_TRUE(std::filesystem::exists(folders.layout().database));

  // With both switches on, the migration must fail and its error text must hold the standard
  // output "A" followed by the error output "B\r\n", whose line end is kept as written.
  switch_on("demo-fail-migrate", "A");
  switch_on("demo-fail-migrate-stderr", "B\r\n");
  const auto failed = run_migration(*environment);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "A\nB\r\n");
}

TEST_F(RealTillServer, python_variables_of_the_shell_do_not_reach_the_children) {
  // A PYTHONHOME that reached Python would stop it before any code ran.
  const char* saved_home = std::getenv("PYTHONHOME");
  const std::string home_before = saved_home ? saved_home : "";
  ::setenv("PYTHONHOME", "/nonexistent/python-home", 1);
  ::setenv("PYTHONPATH", "/nonexistent/python-path", 1);
  // The migrate command's prepared environment is kept but its arguments are replaced, so Python
  // prints the sorted names of the PYTHON variables it sees, then its sys.path.
  auto options = prepare_till_command(*environment, job_name::migrate);
  options.arguments = {"-c",
                       "import os, sys; print(sorted(k for k in os.environ if k.startswith('PYTHON')), sys.path)"};
  options.output = platform::StreamChoice::capture();
  options.error = platform::StreamChoice::capture();
  const auto completed = platform::run_to_completion(options);
  // The real migration also runs while the bogus variables are set, to show they do not stop it.
  const auto migrated = run_migration(*environment);
  if (saved_home)
    ::setenv("PYTHONHOME", home_before.c_str(), 1);
  else
    ::unsetenv("PYTHONHOME");
  ::unsetenv("PYTHONPATH");

  ASSERT_TRUE(completed) << completed.error().text;
  ASSERT_TRUE(completed->status.success()) << completed->error;
  // Exactly these three variables may reach the child, in sorted order; the trailing space
  // separates the printed list from sys.path.
  EXPECT_TRUE(completed->output.starts_with("['PYTHONDONTWRITEBYTECODE', 'PYTHONNOUSERSITE', 'PYTHONUNBUFFERED'] ")) << completed->output;
  // Neither bogus path may appear anywhere in the output, sys.path included.
  EXPECT_EQ(completed->output.find("/nonexistent"), std::string::npos);
  EXPECT_TRUE(migrated) << migrated.error().text;
}

TEST_F(RealTillServer, a_pth_file_in_the_users_own_site_packages_runs_in_no_child) {
  // A .pth file in the user's site-packages of a home made for the test: its import line
  // appends the job name of every Python that reads it to a marker in POS_LOG_DIR.
  const auto home = folders.temp("home");
  const auto python = resources / "python/bin/python3";
  platform::ProcessOptions ask;
  ask.program = python;
  // Python is asked where its user site-packages lies under the test's HOME; end='' keeps a
  // newline out of the path read back.
  ask.arguments = {"-c", "import site; print(site.getusersitepackages(), end='')"};
  ask.environment = {{"HOME", home.string()}};
  ask.output = platform::StreamChoice::capture();
  const auto asked = platform::run_to_completion(ask);
  ASSERT_TRUE(asked && asked->status.success());
  const std::filesystem::path user_site = asked->output;
  std::filesystem::create_directories(user_site);
  // Python's site module executes .pth lines that begin with import at start-up, which is what
  // turns this file into a detector.
  write_file(user_site / "tavoro-marker.pth",
             "import os; open(os.path.join(os.environ.get('POS_LOG_DIR', '.'), 'user-site-ran'), 'a')"
             ".write(os.environ.get('POS_LOG_NAME', '?') + '\\n')\n");

  // The marker works: a Python that is not kept away from the user's site-packages runs it.
  const auto check_logs = folders.temp("marker-check");
  std::filesystem::create_directories(check_logs);
  ask.arguments = {"-c", "pass"};
  // Only HOME and the two marker variables are given, so this Python reads the user site-packages
  // and the marker must hold exactly one line, check.
  ask.environment = {{"HOME", home.string()}, {"POS_LOG_DIR", check_logs.string()}, {"POS_LOG_NAME", "check"}};
  ASSERT_TRUE(platform::run_to_completion(ask));
  ASSERT_EQ(read_file(check_logs / "user-site-ran"), "check\n");

  // Every child of the shell, with the shell's HOME pointing there.
  const char* saved_home = std::getenv("HOME");
  const std::string home_before = saved_home ? saved_home : "";
  ::setenv("HOME", home.c_str(), 1);
  // Each kind of child runs in turn: the migration, the daily backup, the server until it is ready
  // (60 s limit), and the cloud sync, after which the server is stopped.
  const auto migrated = run_migration(*environment);
  run_daily_backup(*environment);
  start();
  const auto ready = till_server::wait_until_ready(port, environment->launch_secret(), 60, backend);
  run_cloud_sync(*environment);
  backend.stop_server_process();
  if (saved_home)
    ::setenv("HOME", home_before.c_str(), 1);
  else
    ::unsetenv("HOME");

  EXPECT_TRUE(migrated) << migrated.error().text;
  EXPECT_TRUE(ready) << ready.error().text;
  // A marker in the logs folder would list the job of every child in which the .pth file ran.
  const auto marker = folders.layout().logs / "user-site-ran";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the .pth file ran in: " << read_file(marker);
}

TEST_F(RealTillServer, six_starts_keep_five_rotated_logs_of_the_previous_starts) {
  // Trace: start 1 moves "earlier run" to daphne.log.1, "start k" is appended to the fresh
  // daphne.log after each stop, and each start shifts the files up by one; after start 6, .1 to .5
  // hold starts 5 to 1 and the file that would become .6 is gone.
  write_file(folders.layout().logs / "daphne.log", "earlier run\n");
  for (int start = 1; start <= 6; ++start) {
    auto server = start_server(*environment, backend.job());
    ASSERT_TRUE(server) << server.error().text;
    backend.store(std::move(*server));
    // Each server is stopped before its line is appended, so the line lands at the end of that
    // start's log.
    ASSERT_TRUE(backend.stop_server_process());
    std::ofstream(folders.layout().logs / "daphne.log", std::ios::app) << "start " << start << "\n";
  }
  const auto log = [&](int n) {
    return read_file(folders.layout().logs / (n == 0 ? std::string("daphne.log") : "daphne.log." + std::to_string(n)));
  };
  EXPECT_TRUE(log(0).ends_with("start 6\n"));
  // For n = 1, daphne.log.1 must end with "start 5"; for n = 5, daphne.log.5 must end with "start
  // 1".
  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(log(n).ends_with("start " + std::to_string(6 - n) + "\n")) << n;
  EXPECT_FALSE(std::filesystem::exists(folders.layout().logs / "daphne.log.6"));
  for (int n = 0; n <= 5; ++n) EXPECT_EQ(log(n).find("earlier run"), std::string::npos) << n;
}

// The child that cannot change the logs folder reports the error and whether a server
// process came to exist.
TEST_F(RealTillServer, a_log_that_cannot_be_moved_fails_the_start_and_no_server_runs) {
  write_file(folders.layout().logs / "daphne.log", "newest\n");
  // The expected message shows that the rename of .3 to .4 is the one the read-only folder
  // refuses.
  write_file(folders.layout().logs / "daphne.log.3", "three\n");
  const std::string text = testing::with_logs_folder_read_only(folders, [&] {
    // This Backend exists only inside the lambda and is destroyed at its end, while the folder is
    // still read-only.
    Backend own(create_job().value());
    auto server = start_server(*environment, own.job());
    std::string outcome = server ? "started" : server.error().text;
    // Any python child would be ours; the job's guardian is the only child allowed.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream status(entry.path() / "status");
      std::string line, name;
      int parent = 0;
      while (std::getline(status, line)) {
        // Entries of /proc that are not processes have no status file, so nothing is read and
        // parent stays 0; substr and atoi skip the field names and the whitespace after them.
        if (line.starts_with("Name:")) name = line.substr(6);
        if (line.starts_with("PPid:")) parent = std::atoi(line.c_str() + 5);
      }
      // Each child of this process other than the job's guardian is appended to the outcome, so
      // the exact text expected below also proves that no such child is left.
      if (parent == ::getpid() && name != "tavoro-job") outcome += " and a child " + name;
    }
    return outcome;
  });
  const auto logs = folders.layout().logs;
  EXPECT_EQ(text, "could not rename " + (logs / "daphne.log.3").string() + " to " + (logs / "daphne.log.4").string() +
                      ": Permission denied");
  // The newest log keeps its content when the rotation fails.
  EXPECT_EQ(read_file(logs / "daphne.log"), "newest\n");
}

TEST_F(RealTillServer, readiness_waits_through_503_and_follows_the_redirect) {
  ASSERT_TRUE(run_migration(*environment));
  // With demo-slow-ready on, readiness must wait through the server's not-ready answers within its
  // 60 s limit.
  switch_on("demo-slow-ready", "1");
  start();
  const auto ready = till_server::wait_until_ready(port, environment->launch_secret(), 60, backend);
  ASSERT_TRUE(ready) << ready.error().text;
  EXPECT_TRUE(backend.stop_server_process());

  // The slow switch is removed so that the second start checks the redirect alone.
  std::filesystem::remove(folders.layout().root / "demo-slow-ready");
  switch_on("demo-redirect-health");
  start();
  const auto redirected = till_server::wait_until_ready(port, environment->launch_secret(), 60, backend);
  ASSERT_TRUE(redirected) << redirected.error().text;
}

TEST_F(RealTillServer, a_wrong_secret_is_refused_until_the_time_limit) {
  ASSERT_TRUE(run_migration(*environment));
  start();
  // With a wrong secret the probe keeps trying until its 3 s limit and then reports the time-out
  // text checked below.
  const auto ready = till_server::wait_until_ready(port, std::string(64, '0'), 3, backend);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text, "the server did not answer in 3 s");
  // The server was up all along: the right secret gets through at once.
  EXPECT_TRUE(till_server::wait_until_ready(port, environment->launch_secret(), 30, backend));
}

TEST_F(RealTillServer, a_server_whose_port_is_taken_gets_no_secret_from_the_probe) {
  ASSERT_TRUE(run_migration(*environment));
  // A loopback listener holds the chosen port before the server starts; SOCK_CLOEXEC closes it in
  // any child that executes a program, so only this process holds it.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);  // accepts connections but never answers
  start();
  // The expected error says the port is held by another program and that the secret was not sent;
  // the socket is closed before the assertions so a failing one cannot leave it open.
  const auto ready = till_server::wait_until_ready(port, environment->launch_secret(), 90, backend);
  ::close(taken);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text, "the till server's port " + std::to_string(port) +
                                    " is held by another program (another program of this user): the launch "
                                    "secret was not sent");
}

// A process that holds the job and a running till server child (which started a child of
// its own) is killed with SIGKILL: both must be gone within a second.
TEST_F(RealTillServer, the_server_and_its_children_end_when_the_holder_of_the_job_is_killed) {
  const auto report = folders.temp("pids.txt");
  // The holder is a forked copy of this test process, so killing it leaves the test itself
  // running.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The forked child builds its own Backend and job, so the forked process is the only holder of
    // that job.
    Backend own(create_job().value());
    auto options = prepare_till_command(*environment, job_name::server);
    // Python with the server job's environment runs a script that starts sleep 60, prints its own
    // pid and the child's, then sleeps.
    options.arguments = {"-c",
                         "import subprocess, time, os\n"
                         "child = subprocess.Popen(['sleep', '60'])\n"
                         "print(os.getpid(), child.pid, flush=True)\n"
                         "time.sleep(60)\n"};
    options.output = platform::StreamChoice::file(report);
    options.session = platform::Session::detached;
    options.job = &own.job();
    auto server = platform::spawn(options);
    // _exit skips atexit handlers and gtest's teardown in the forked copy; the parent then sees no
    // report and fails after its 30 s wait.
    if (!server) ::_exit(1);
    own.store(std::move(*server));
    // The holder waits here until the parent sends SIGKILL.
    for (;;) ::pause();
  }
  std::string line;
  // Waits up to 30 s for one complete line in the report, meaning both pids have been printed and
  // flushed.
  ASSERT_TRUE(tavoro::testing::eventually(
      [&] {
        line = read_file(report);
        return line.find('\n') != std::string::npos;
      },
      30s))
      << line;
  std::istringstream pids(line);
  int server = 0, grandchild = 0;
  // For example, the report "4242 4243\n" gives server 4242 and grandchild 4243; a line that
  // cannot be read leaves them 0 and the ASSERT_GT checks stop the test.
  pids >> server >> grandchild;
  ASSERT_GT(server, 0) << line;
  ASSERT_GT(grandchild, 0) << line;
  ASSERT_TRUE(alive(server));
  ASSERT_TRUE(alive(grandchild));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // waitpid reaps only the holder; the server and its child must end on their own within 1 s of
  // the holder's death.
  EXPECT_TRUE(ends_within(server, 1s));
  EXPECT_TRUE(ends_within(grandchild, 1s));
}

TEST_F(RealTillServer, start_over_gives_the_next_migration_a_new_database_and_without_marker_keeps_it) {
  ASSERT_TRUE(run_migration(*environment));
  // A database config is written so the start-over below can be seen removing it along with the
  // database.
  write_file(folders.layout().database_config, "{\"mode\": \"local\"}");
  // The write time lets the call without a marker be checked for leaving the database untouched.
  const auto first = std::filesystem::last_write_time(folders.layout().database);

  // Without the start_over marker, apply_start_over returns false and changes nothing.
  EXPECT_FALSE(data_folder::apply_start_over(folders.layout()));
  EXPECT_EQ(std::filesystem::last_write_time(folders.layout().database), first);

  // An empty marker file is enough to ask for the start-over.
  write_file(folders.layout().start_over, "");
  EXPECT_TRUE(data_folder::apply_start_over(folders.layout()));
  EXPECT_FALSE(std::filesystem::exists(folders.layout().database));
  EXPECT_FALSE(std::filesystem::exists(folders.layout().database_config));
  EXPECT_FALSE(std::filesystem::exists(folders.layout().start_over));
  ASSERT_TRUE(run_migration(*environment));
  EXPECT_TRUE(std::filesystem::exists(folders.layout().database));
}

// Returns the value of the first entry named `name` in the options' environment, or an empty
// string when there is none.
std::string variable_of(const platform::ProcessOptions& options, std::string_view name) {
  for (const auto& [key, value] : options.environment) {
    if (key == name) return value;
  }
  return {};
}

// What the shell finds on this computer is what the till server is told, and it exists.
TEST(TillToolsOnThisComputer, the_pdf_printer_and_pg_dump_named_to_the_till_server_exist) {
  const std::filesystem::path resources = TAVORO_BINARY_DIR "/shell";
  // Skips unless print-pdf is built in the build's shell folder and a PostgreSQL client is
  // installed; the test fails when the installed clients cannot be listed at all.
  if (!std::filesystem::exists(resources / "tools/print-pdf")) GTEST_SKIP() << "print-pdf is not built";
  const auto installed = platform::installed_pg_dump();
  ASSERT_TRUE(installed) << installed.error().text;
  if (!*installed) GTEST_SKIP() << "no PostgreSQL client is installed";
  TillFolders folders;
  const auto environment = tavoro::testing::test_environment(
      {.resources = resources, .layout = folders.layout(), .tools = find_till_tools(resources, folders.layout().root)});
  const auto options = prepare_till_command(*environment, job_name::server);
  EXPECT_EQ(variable_of(options, "POS_PDF_PRINT_HELPER"), (resources / "tools/print-pdf").string());
  // X_OK: the named helper must also be executable by this user.
  EXPECT_EQ(::access(variable_of(options, "POS_PDF_PRINT_HELPER").c_str(), X_OK), 0);
  // The installed client's path is expected here, which find_till_tools names when the resource
  // folder ships no pg_dump.
  EXPECT_EQ(variable_of(options, "POS_PG_DUMP"), (*installed)->string());
}

TEST(TillToolsOnThisComputer, a_pg_dump_the_release_ships_is_preferred) {
  TillFolders folders;
  // Any regular file at tools/pg/pg_dump counts as shipped; its content is never run.
  const auto shipped = folders.resources() / "tools/pg/pg_dump";
  std::filesystem::create_directories(shipped.parent_path());
  write_file(shipped, "#!/bin/sh\n");
  EXPECT_EQ(find_till_tools(folders.resources(), folders.layout().root).pg_dump, shipped);
}

// The pg_dump handed over in POS_PG_DUMP dumps the test PostgreSQL server.
TEST(TillToolsOnThisComputer, pg_dump_named_to_the_till_server_dumps_the_database_server) {
  const char* port = std::getenv("TAVORO_TEST_PG_PORT");
  const char* password = std::getenv("TAVORO_TEST_PG_PASSWORD");
  // Both variables must be set, otherwise the test is skipped.
  if (port == nullptr || password == nullptr) GTEST_SKIP() << "no test PostgreSQL (scripts/test-services.sh)";
  TillFolders folders;
  const auto environment =
      tavoro::testing::test_environment({.resources = folders.resources(),
                                         .layout = folders.layout(),
                                         .tools = find_till_tools(folders.resources(), folders.layout().root)});
  platform::ProcessOptions dump;
  // The program run is whatever the till server would be told in POS_PG_DUMP.
  dump.program = variable_of(prepare_till_command(*environment, job_name::server), "POS_PG_DUMP");
  // --schema-only is enough to show the dump connects and runs; its output must hold the
  // "PostgreSQL database dump" header.
  dump.arguments = {"--schema-only", "-h", "127.0.0.1", "-p", port, "-U", "tavoro_pos", "-d", "pos"};
  dump.environment = {{"PGPASSWORD", password}};
  dump.output = platform::StreamChoice::capture();
  dump.error = platform::StreamChoice::capture();
  const auto completed = platform::run_to_completion(dump);
  ASSERT_TRUE(completed) << completed.error().text;
  EXPECT_TRUE(completed->status.success()) << completed->error;
  EXPECT_NE(completed->output.find("PostgreSQL database dump"), std::string::npos) << completed->output;
}

}  // namespace
}  // namespace tavoro::till_server

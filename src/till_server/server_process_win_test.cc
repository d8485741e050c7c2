// The till server's processes on Windows, with stand_in_python standing in for
// python\python.exe: what a child gets, how the companion jobs' outcomes are logged, and
// that the job ends the server with the shell.
#include "data_folder/start_over.h"
#include "till_server/server_process.h"

#include <windows.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/paths.h"
#include "platform/win_support.h"
#include "tests/support/eventually.h"
#include "tests/support/listening_server.h"
#include "tests/support/stand_in_python.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_environment.h"
#include "tests/support/windows_processes.h"
#include "tests/support/windows_rights.h"
#include "till_server/backend.h"
#include "till_server/companion_jobs.h"
#include "till_server/readiness.h"

namespace tavoro::till_server {
namespace {

using namespace std::chrono_literals;
using tavoro::testing::read_file;
using tavoro::testing::TempFolder;
using tavoro::testing::write_file;

// A helper program built next to the test binary. Given the resource folder, the data root and a
// file name, it starts the server and writes the server's id to that file; only the killed-shell
// test uses it.
std::filesystem::path test_shell() { return platform::executable_folder().value() / L"till_server_test_shell.exe"; }

// A data folder and a resource folder whose python\python.exe runs the words of
// app\tavoro-commands.txt (see platform/test_child).
class WindowsTillFolders : public ::testing::Test {
 protected:
  // Creates the data folders and resources\app but no python, so a test that never calls
  // fake_python has no interpreter to start.
  WindowsTillFolders() : layout(data_folder::data_folder_layout(temp / "data")) {
    EXPECT_TRUE(data_folder::create_data_folders(layout));
    std::filesystem::create_directories(resources() / "app");
  }

  std::filesystem::path resources() const { return temp / "resources"; }

  void fake_python(const std::vector<std::string>& commands) const { testing::stand_in_python(resources(), commands); }

  // shipped_tools is given dpapi, so the tool paths are the Windows .exe ones and
  // CLOUD_TOKEN_STORE becomes "dpapi".
  std::shared_ptr<Environment> environment(std::uint16_t till_port = 8000) const {
    return tavoro::testing::test_environment({.resources = resources(),
                                              .layout = layout,
                                              .till_port = till_port,
                                              .tools = shipped_tools(resources(), platform::SecretStore::dpapi)});
  }

  // temp must be declared before layout: members are built in declaration order, and layout's
  // initializer reads temp.
  TempFolder temp;
  data_folder::DataFolderLayout layout;
};

// Sets or clears a variable of the test process for one scope.
class ScopedVariable {
 public:
  // The old value is kept only when GetEnvironmentVariableW copied all of it into the
  // 4096-character buffer. A null value passed to SetEnvironmentVariableW deletes the variable.
  ScopedVariable(const wchar_t* name, const wchar_t* value) : m_name(name) {
    wchar_t old[4096];
    const DWORD length = ::GetEnvironmentVariableW(name, old, 4096);
    if (length > 0 && length < 4096) m_old = std::wstring(old, length);
    ::SetEnvironmentVariableW(name, value);
  }
  // Passing nullptr when there was no old value deletes the variable again.
  ~ScopedVariable() { ::SetEnvironmentVariableW(m_name, m_old ? m_old->c_str() : nullptr); }

 private:
  // The pointer is not copied, so the name must outlive the object; every caller passes a literal.
  const wchar_t* m_name;
  std::optional<std::wstring> m_old;
};

// Turns Windows separators into the forward slashes that the child's variables use, for example
// C:\t\data becomes C:/t/data.
std::string forward(const std::filesystem::path& path) {
  std::string text = path.string();
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::optional<std::string> value_of(const platform::ProcessOptions& options, std::string_view name) {
  for (const auto& [key, value] : options.environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Polls every 20 ms. Returns true once the process is gone, or false when the limit passes while
// it still runs.
bool ends_within(int id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (testing::process_running(id)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The number a process wrote to the file, once it is there.
int id_in(const std::filesystem::path& file) {
  // Polls for up to 20 s until the file has text, then parses it as a process id. It returns 0
  // when nothing appears, which callers reject with ASSERT_NE.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(file);
    if (!text.empty()) return std::stoi(text);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// Each copied variable is set to "value of NAME" so the values below can be matched.
TEST_F(WindowsTillFolders, a_child_runs_python_exe_with_the_ten_system_variables_and_forward_slash_paths) {
  const wchar_t* copied[] = {L"SYSTEMROOT", L"WINDIR",       L"TEMP", L"TMP",    L"USERPROFILE",
                             L"APPDATA",    L"LOCALAPPDATA", L"PATH", L"COMSPEC"};
  std::vector<std::unique_ptr<ScopedVariable>> variables;
  for (const wchar_t* name : copied) {
    variables.push_back(std::make_unique<ScopedVariable>(name, (std::wstring(L"value of ") + name).c_str()));
  }
  // 0xDC00 is a low surrogate without its high half, so the value has no UTF-8 form. PATHEXT is
  // then missing from the expected names.
  const std::wstring not_unicode = std::wstring(L".COM;") + wchar_t(0xDC00);
  variables.push_back(std::make_unique<ScopedVariable>(L"PATHEXT", not_unicode.c_str()));
  variables.push_back(std::make_unique<ScopedVariable>(L"PYTHONPATH", L"C:\\elsewhere"));
  variables.push_back(std::make_unique<ScopedVariable>(L"PYTHONHOME", L"C:\\elsewhere"));

  // On Windows the program is python\python.exe, where POSIX uses python/bin/python3.
  const auto options = prepare_till_command(*environment(), "migrate");
  EXPECT_EQ(options.program, resources() / "python" / "python.exe");
  EXPECT_EQ(options.working_folder, resources() / "app");
  std::vector<std::string> names;
  for (const auto& [name, value] : options.environment) names.push_back(name);
  const std::vector<std::string> expected_names = {"SYSTEMROOT",
                                                   "WINDIR",
                                                   "TEMP",
                                                   "TMP",
                                                   "USERPROFILE",
                                                   "APPDATA",
                                                   "LOCALAPPDATA",
                                                   "PATH",
                                                   "COMSPEC",
                                                   "DEBUG",
                                                   "SECRET_KEY",
                                                   "ALLOWED_HOSTS",
                                                   "POS_DATABASE_URL",
                                                   "POS_DATABASE_CONFIG_FILE",
                                                   "POS_SHELL_RESTART_URL",
                                                   "CLOUD_DATA_DIR",
                                                   "CLOUD_TOKEN_STORE",
                                                   "POS_APP_VERSION",
                                                   "POS_LAUNCH_SECRET",
                                                   "POS_MEDIA_ROOT",
                                                   "POS_BACKUP_DIR",
                                                   "POS_LOG_DIR",
                                                   "POS_LOG_NAME",
                                                   "POS_PRINT_DISPATCHER",
                                                   "POS_PDF_PRINT_HELPER",
                                                   "POS_PG_DUMP",
                                                   "POS_MACHINE_ID_FILE",
                                                   "PYTHONDONTWRITEBYTECODE",
                                                   "PYTHONUNBUFFERED",
                                                   "PYTHONNOUSERSITE"};
  EXPECT_EQ(names, expected_names);

  const std::pair<std::string_view, std::string> values[] = {
      {"SYSTEMROOT", "value of SYSTEMROOT"},
      {"COMSPEC", "value of COMSPEC"},
      {"POS_DATABASE_URL", "sqlite:///" + forward(layout.database)},
      {"POS_DATABASE_CONFIG_FILE", forward(layout.database_config)},
      {"CLOUD_DATA_DIR", forward(layout.root)},
      {"CLOUD_TOKEN_STORE", "dpapi"},
      {"POS_MEDIA_ROOT", forward(layout.media)},
      {"POS_BACKUP_DIR", forward(layout.backups)},
      {"POS_LOG_DIR", forward(layout.logs)},
      {"POS_PDF_PRINT_HELPER", forward(resources()) + "/tools/SumatraPDF.exe"},
      {"POS_PG_DUMP", forward(resources()) + "/tools/pg/pg_dump.exe"},
      {"POS_MACHINE_ID_FILE", forward(layout.machine_id)},
  };
  for (const auto& [name, value] : values) EXPECT_EQ(value_of(options, name), value) << name;
  // No backslash at all, so the conversion also covers the separators that come from the layout
  // itself.
  EXPECT_EQ(value_of(options, "POS_LOG_DIR")->find('\\'), std::string::npos);
}

TEST_F(WindowsTillFolders, the_server_gets_the_daphne_command_and_writes_both_streams_into_its_own_daphne_log) {
  fake_python({"argv", "env", "err", "3"});
  auto job = create_job();
  ASSERT_TRUE(job) << job.error().text;
  auto server = start_server(*environment(8123), *job);
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_EQ(server->wait().value(), platform::ExitStatus::exited(0));
  const std::string log = read_file(layout.logs / "daphne.log");
  EXPECT_TRUE(log.starts_with("-m\ndaphne\n-v\n0\n-b\n127.0.0.1\n-p\n8123\nsrc.asgi:application\n")) << log;
  EXPECT_NE(log.find("\nPOS_LOG_NAME=pos\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nPOS_LAUNCH_SECRET=" + std::string(64, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(log.find("PYTHONPATH"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\neee")) << log;
  EXPECT_TRUE(testing::owner_only(layout.logs / "daphne.log"));
}

TEST_F(WindowsTillFolders, the_started_server_is_ready_for_the_probe_with_the_launch_secret_and_not_without_it) {
  fake_python({"serve"});
  const std::uint16_t port = find_free_port().value();
  const auto serving = environment(port);
  auto job = create_job();
  ASSERT_TRUE(job) << job.error().text;
  Backend backend(std::move(*job));
  auto server = start_server(*serving, backend.job());
  ASSERT_TRUE(server) << server.error().text;
  const int id = server->id();
  backend.store(std::move(*server));
  EXPECT_TRUE(testing::eventually([&] { return probe_health(port, serving->launch_secret(), id, 2s); }, 30s))
      << read_file(layout.logs / "daphne.log");
  EXPECT_FALSE(probe_health(port, std::string(64, 'b'), id, 2s));
  EXPECT_TRUE(backend.stop_server_process());
}

TEST_F(WindowsTillFolders, the_migration_is_given_the_database_as_an_address_a_sqlite_client_opens) {
  fake_python({"migrate"});
  const auto migrated = run_migration(*environment());
  ASSERT_TRUE(migrated) << migrated.error().text;
  ASSERT_TRUE(std::filesystem::exists(layout.database));
  EXPECT_GT(std::filesystem::file_size(layout.database), 0u);
}

// Case one: "out 1" writes "o" and "err 2" writes "ee", giving "o\nee". Case two exits with
// 0xc0000005 and an empty stderr, giving "oo\n" and a failure, so any nonzero Windows code fails.
// Case three exits 0 and passes despite output on stderr.
TEST_F(WindowsTillFolders, migration_failure_text_is_output_a_line_feed_and_error_and_hex_exit_codes_fail_too) {
  struct Case {
    std::vector<std::string> commands;
    std::optional<std::string> failure;
  } cases[] = {
      {{"out", "1", "err", "2", "exit", "1"}, "o\nee"},
      {{"out", "2", "exit", "0xc0000005"}, "oo\n"},
      {{"out", "1", "err", "1", "exit", "0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    fake_python(c.commands);
    const auto migrated = run_migration(*environment());
    if (c.failure) {
      ASSERT_FALSE(migrated) << c.commands.back();
      EXPECT_EQ(migrated.error().text, *c.failure);
    } else {
      EXPECT_TRUE(migrated) << migrated.error().text;
    }
  }
}

TEST_F(WindowsTillFolders, migration_runs_manage_py_in_the_app_folder) {
  fake_python({"cwd", "argv", "exit", "1"});
  const auto migrated = run_migration(*environment());
  ASSERT_FALSE(migrated);
  std::istringstream lines(migrated.error().text);
  std::string folder;
  std::getline(lines, folder);
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(folder), resources() / "app")) << folder;
  const std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "manage.py\nmigrate\n--noinput\n\n");
}

// Without the python folder, CreateProcess reports path not found. Once the folder exists but
// python.exe does not, it reports file not found. system_message keeps the expected text in the
// system's own language.
TEST_F(WindowsTillFolders, migration_without_python_cannot_start) {
  // No python folder at all, then the folder without python.exe.
  for (const DWORD error : {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND}) {
    const auto migrated = run_migration(*environment());
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().text, "could not start python: " + (resources() / "python" / "python.exe").string() +
                                         ": " + platform::win::system_message(error));
    std::filesystem::create_directories(resources() / "python");
  }
}

TEST_F(WindowsTillFolders, stopping_the_server_ends_it_with_what_it_started) {
  fake_python({"child", (temp / "grandchild").string(), "sleep", "60000"});
  auto job = create_job();
  ASSERT_TRUE(job) << job.error().text;
  Backend backend(std::move(*job));
  auto server = start_server(*environment(), backend.job());
  ASSERT_TRUE(server) << server.error().text;
  const int server_id = server->id();
  backend.store(std::move(*server));
  const int grandchild = id_in(temp / "grandchild");
  ASSERT_NE(grandchild, 0);
  EXPECT_FALSE(backend.server_gone());
  log::Capture capture;
  EXPECT_TRUE(backend.stop_server_process());
  EXPECT_TRUE(ends_within(server_id, 5s));
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

// The ids live outside the block so they can be checked after the Backend and its job are
// destroyed. No stop is called, so only the end of the block ends both processes.
TEST_F(WindowsTillFolders, closing_the_job_ends_the_server_with_what_it_started) {
  fake_python({"child", (temp / "grandchild").string(), "sleep", "60000"});
  int server_id = 0;
  int grandchild = 0;
  {
    auto job = create_job();
    ASSERT_TRUE(job) << job.error().text;
    Backend backend(std::move(*job));
    auto server = start_server(*environment(), backend.job());
    ASSERT_TRUE(server) << server.error().text;
    server_id = server->id();
    backend.store(std::move(*server));
    grandchild = id_in(temp / "grandchild");
    ASSERT_NE(grandchild, 0);
    ASSERT_TRUE(testing::process_running(server_id));
  }
  EXPECT_TRUE(ends_within(server_id, 5s));
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

// The shell is given the resource folder, the data root and a file for the server's id, which it
// writes after starting the server in its job.
TEST_F(WindowsTillFolders, a_killed_shell_takes_its_server_and_what_it_started_along) {
  fake_python({"child", (temp / "grandchild").string(), "sleep", "60000"});
  platform::ProcessOptions options;
  options.program = test_shell();
  options.arguments = {resources().string(), layout.root.string(), (temp / "server").string()};
  options.session = platform::Session::shared;  // no group of its own: only its job can end the server
  auto shell = platform::spawn(options);
  ASSERT_TRUE(shell) << shell.error().text;
  const int server_id = id_in(temp / "server");
  const int grandchild = id_in(temp / "grandchild");
  ASSERT_NE(server_id, 0);
  ASSERT_NE(grandchild, 0);
  ASSERT_TRUE(testing::process_running(server_id));

  // As abruptly as the task manager's End task: the shell runs no code of its own any more.
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(shell->id()));
  ASSERT_NE(process, nullptr);
  // The exit code is read back below to confirm that the shell ended through this call and not
  // through its own code.
  ASSERT_TRUE(::TerminateProcess(process, 0xc0000005));
  ::CloseHandle(process);
  EXPECT_EQ(static_cast<std::uint32_t>(shell->wait().value().value), 0xc0000005u);
  EXPECT_TRUE(ends_within(server_id, 5s));
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

// A successful backup logs the child's output at INFO; the output here is the arguments manage.py,
// backup_db and --if-stale, one per line. A failed backup logs only its stderr "ee", not the
// stdout "o". cloud_sync logs its exit code, and 0xc0000005 is written in hex. Each case gets its
// own Capture so exactly one line is expected.
TEST_F(WindowsTillFolders, companion_jobs_log_their_outcome_with_windows_exit_codes_in_hex) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::vector<std::string> commands;
    bool cloud_sync;
    std::string line;
  } cases[] = {
      {{"argv", "exit", "0"}, false, "[INFO] manage.py\nbackup_db\n--if-stale"},
      {{"out", "1", "err", "2", "exit", "2"}, false, "[WARN] daily backup failed: ee"},
      {{"exit", "0"}, true, "[INFO] cloud_sync exited exit code: 0"},
      {{"exit", "0xc0000005"}, true, "[INFO] cloud_sync exited exit code: 0xc0000005"},
  };
  for (const auto& c : cases) {
    fake_python(c.commands);
    log::Capture one;
    if (c.cloud_sync) {
      run_cloud_sync(*environment());
    } else {
      run_daily_backup(*environment());
    }
    EXPECT_EQ(one.lines(), Lines{c.line}) << c.commands.back();
  }
  // Without python.exe the backup cannot start, and the system's file-not-found text is logged as
  // a warning.
  std::filesystem::remove(resources() / "python" / "python.exe");
  log::Capture missing;
  run_daily_backup(*environment());
  EXPECT_EQ(missing.lines(),
            Lines{"[WARN] daily backup could not start: " + (resources() / "python" / "python.exe").string() + ": " +
                  platform::win::system_message(ERROR_FILE_NOT_FOUND)});
}

// The start-over marker and all six till files are written, plus the database's -wal sidecar.
// apply_start_over removes the marker, the database with its sidecar, the database config and
// cloud, and keeps secret_key and machine_id. A second call finds no marker and returns false.
TEST_F(WindowsTillFolders, start_over_removes_the_till_data_and_keeps_the_rest) {
  for (const auto& file : {layout.start_over, layout.database, layout.database_config, layout.cloud, layout.secret_key,
                           layout.machine_id}) {
    write_file(file, "x");
  }
  write_file(std::filesystem::path(layout.database).concat("-wal"), "wal");
  log::Capture capture;
  EXPECT_TRUE(data_folder::apply_start_over(layout));
  for (const auto& gone : {layout.start_over, layout.database, layout.database_config, layout.cloud}) {
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone.string();
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(layout.database).concat("-wal")));
  EXPECT_TRUE(std::filesystem::exists(layout.secret_key));
  EXPECT_TRUE(std::filesystem::exists(layout.machine_id));
  EXPECT_TRUE(capture.contains("[INFO] start over: this machine's own data was wiped; the wizard comes back"));
  EXPECT_FALSE(data_folder::apply_start_over(layout)) << "no marker, nothing to do";
}

// Three steps share one folder. A non-empty folder at .5 stops the rotation with
// ERROR_DIR_NOT_EMPTY before anything moves. Then daphne.log is held open and its rename fails.
// Then an empty folder at .5 is removed and daphne.log moves to .1.
TEST_F(WindowsTillFolders, a_log_rotation_that_fails_reports_the_systems_text) {
  const auto log = [&](int n) {
    return layout.logs / (n == 0 ? std::string("daphne.log") : "daphne.log." + std::to_string(n));
  };
  std::filesystem::create_directories(log(5) / "kept");
  write_file(log(0), "newest");
  const auto kept = rotate_server_logs(layout.logs);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text,
            "could not remove " + log(5).string() + ": " + platform::win::system_message(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(read_file(log(0)), "newest");

  std::filesystem::remove_all(log(5));
  // Open by a program that does not share deletion (a text editor, a virus scanner).
  const HANDLE held = ::CreateFileW(log(0).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto moved = rotate_server_logs(layout.logs);
  ::CloseHandle(held);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, "could not rename " + log(0).string() + " to " + log(1).string() + ": " +
                                    platform::win::system_message(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(read_file(log(0)), "newest");

  std::filesystem::create_directory(log(5));
  // Removing an empty folder succeeds, unlike the non-empty one in the first step.
  ASSERT_TRUE(rotate_server_logs(layout.logs)) << "an empty folder in the oldest log's place goes";
  EXPECT_FALSE(std::filesystem::exists(log(5)));
  EXPECT_EQ(read_file(log(1)), "newest");
}

// shipped_tools joins tools\… under the resource folder in native form with backslashes kept; only
// the child's variables are converted to forward slashes.
TEST(WindowsTillTools, a_resource_folder_ships_sumatra_pdf_and_pg_dump_exe_in_tools) {
  const auto tools = shipped_tools(L"C:\\Program Files\\Tavoro", platform::SecretStore::dpapi);
  EXPECT_EQ(tools.pdf_print_helper.native(), L"C:\\Program Files\\Tavoro\\tools\\SumatraPDF.exe");
  EXPECT_EQ(tools.pg_dump.native(), L"C:\\Program Files\\Tavoro\\tools\\pg\\pg_dump.exe");
}

}  // namespace
}  // namespace tavoro::till_server

#include "till_server/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/till_folders.h"
#include "till_server/backend.h"

namespace tavoro::till_server {
namespace {

using testing::read_file;
using testing::TillFolders;
using testing::write_file;

// Sets or clears a variable of the test process for one scope.
class ScopedVariable {
 public:
  // The old value is saved before anything changes so the destructor can restore it. A null value
  // unsets the variable, and the optional tells "was absent" apart from "was empty", so an absent
  // variable is unset again rather than set to "".
  ScopedVariable(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }

 private:
  // Only the pointer is kept; every caller passes a string literal, which outlives the object.
  const char* m_name;
  // Empty when the variable did not exist at construction.
  std::optional<std::string> m_old;
};

// Keeps the order prepare_till_command produced, so a test can check the order and not just which
// names are present.
std::vector<std::string> names_of(const platform::ProcessOptions& options) {
  std::vector<std::string> names;
  for (const auto& [name, value] : options.environment) names.push_back(name);
  return names;
}

// Returns the first match. nullopt means the name is missing, which differs from a name set to ""
// (POS_SHELL_RESTART_URL is "" when the control port is 0).
std::optional<std::string> value_of(const platform::ProcessOptions& options, std::string_view name) {
  for (const auto& [key, value] : options.environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Some variables are set and others cleared. The cleared ones are absent from the expected list,
// so a copied variable that does not exist is left out rather than passed empty. PYTHONPATH and
// PYTHONHOME are set here yet never reach the child.
TEST(PrepareTillCommand, environment_is_the_copied_variables_then_the_set_ones_in_order) {
  TillFolders folders;
  ScopedVariable path("PATH", "/usr/bin:/bin");
  ScopedVariable home("HOME", "/home/ana");
  ScopedVariable lang("LANG", "de_DE.UTF-8");
  // The trailing byte is not valid UTF-8, and TZ is missing from the expected names, so a copied
  // variable is dropped whole. Compare the resource paths further down, whose bad bytes are
  // replaced instead.
  ScopedVariable tz("TZ", "Europe/Vienna\xff");  // not UTF-8: left out
  ScopedVariable python_path("PYTHONPATH", "/elsewhere");
  ScopedVariable python_home("PYTHONHOME", "/elsewhere");
  ScopedVariable user("USER", nullptr);
  ScopedVariable logname("LOGNAME", nullptr);
  ScopedVariable shell("SHELL", nullptr);
  ScopedVariable lc_all("LC_ALL", nullptr);
  ScopedVariable tmpdir("TMPDIR", "/var/tmp");
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");

  // The arguments are till port 8000 and control port 0; with control port 0 the restart URL below
  // is empty.
  const auto options = prepare_till_command(*folders.environment(8000, 0), "migrate");
  EXPECT_EQ(options.program, folders.resources() / "python/bin/python3");
  EXPECT_EQ(options.working_folder, folders.resources() / "app");
  // Copied system variables come first, then the till's own variables, then the three PYTHON*
  // flags last.
  const std::vector<std::string> expected_names = {"PATH",
                                                   "HOME",
                                                   "LANG",
                                                   "TMPDIR",
                                                   "DBUS_SESSION_BUS_ADDRESS",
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
  EXPECT_EQ(names_of(options), expected_names);

  const auto& layout = folders.layout();
  const std::string resources = folders.resources().string();
  const std::pair<std::string_view, std::string> values[] = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", "/home/ana"},
      {"DEBUG", "False"},
      {"SECRET_KEY", "secret-key-for-tests"},
      {"ALLOWED_HOSTS", "127.0.0.1,localhost"},
      {"POS_DATABASE_URL", "sqlite:///" + layout.database.string()},
      {"POS_DATABASE_CONFIG_FILE", layout.database_config.string()},
      {"POS_SHELL_RESTART_URL", ""},
      {"CLOUD_DATA_DIR", layout.root.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"CLOUD_TOKEN_STORE", "file"},
      {"POS_APP_VERSION", "1.4.2"},
      {"POS_LAUNCH_SECRET", std::string(64, 'a')},
      {"POS_MEDIA_ROOT", layout.media.string()},
      {"POS_BACKUP_DIR", layout.backups.string()},
      {"POS_LOG_DIR", layout.logs.string()},
      {"POS_LOG_NAME", "migrate"},
      {"POS_PRINT_DISPATCHER", "spool"},
      {"POS_PDF_PRINT_HELPER", resources + "/tools/print-pdf"},
      {"POS_PG_DUMP", resources + "/tools/pg/pg_dump"},
      {"POS_MACHINE_ID_FILE", layout.machine_id.string()},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONNOUSERSITE", "1"},
  };
  // The << name part makes each failing expectation say which variable it was.
  for (const auto& [name, value] : values) EXPECT_EQ(value_of(options, name), value) << name;
}

TEST(PrepareTillCommand, repage_origin_names_the_control_port_and_the_url_follows_the_current_choice) {
  TillFolders folders;
  auto environment = folders.environment(8000, 4242);
  EXPECT_EQ(value_of(prepare_till_command(*environment, "pos"), "POS_SHELL_RESTART_URL"),
            "http://127.0.0.1:4242/restart");
  environment->replace_database_choice(data_folder::NetworkDatabase{"db1", 5433, std::string("pw")});
  EXPECT_EQ(value_of(prepare_till_command(*environment, "pos"), "POS_DATABASE_URL"),
            "postgres://tavoro_pos:pw@db1:5433/pos");
}

// On POSIX a backslash is an ordinary file-name character. Turning it into '/' would make the URL
// and the paths name a folder a/b that is not the data folder.
TEST(PrepareTillCommand, a_backslash_in_the_data_folder_stays_so_the_url_and_every_path_name_the_same_files) {
  TillFolders folders;
  // The environment is built directly instead of through folders.environment so that the layout
  // can sit under the folder with the backslash.
  const auto layout = data_folder::data_folder_layout(folders.temp("a\\b") / "data");
  const auto environment = tavoro::testing::test_environment({.resources = folders.resources(), .layout = layout});
  const auto options = prepare_till_command(*environment, "pos");
  EXPECT_EQ(value_of(options, "POS_DATABASE_URL"), "sqlite:///" + layout.database.string());
  const std::pair<const char*, std::filesystem::path> paths[] = {
      {"CLOUD_DATA_DIR", layout.root},
      {"POS_BACKUP_DIR", layout.backups},
      {"POS_LOG_DIR", layout.logs},
      {"POS_MEDIA_ROOT", layout.media},
      {"POS_DATABASE_CONFIG_FILE", layout.database_config},
      {"POS_MACHINE_ID_FILE", layout.machine_id},
  };
  for (const auto& [name, path] : paths) EXPECT_EQ(value_of(options, name), path.string()) << name;
}

// The resource folder contains the byte 0xE9, which is not valid UTF-8 on its own. The child
// receives EF BF BD, the UTF-8 replacement character, in its place, and the rest of the path is
// unchanged.
TEST(PrepareTillCommand, paths_that_are_not_utf8_reach_the_child_with_replacement_characters) {
  TillFolders folders;
  auto environment = folders.environment(8000, 0, "/opt/t\xe9st");
  EXPECT_EQ(value_of(prepare_till_command(*environment, "pos"), "POS_PG_DUMP"),
            "/opt/t\xef\xbf\xbdst/tools/pg/pg_dump");
}

// Two calls must differ; with 32 random bytes, equal results would mean the source is not random.
TEST(LaunchSecret, is_64_lower_case_hex_digits_and_new_each_time) {
  const auto first = generate_launch_secret();
  const auto second = generate_launch_secret();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
}

// A second bind on the same port succeeds only if find_free_port closed its own socket. Port 0 is
// refused because a bind to port 0 would pick any port.
TEST(FindFreePort, returns_a_loopback_port_that_can_be_bound_again) {
  const auto port = find_free_port();
  ASSERT_TRUE(port) << port.error().text;
  ASSERT_NE(*port, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class ServerLogs : public ::testing::Test {
 protected:
  // log(0) is daphne.log and log(n) is daphne.log.n.
  std::filesystem::path log(int n) const {
    return folders.layout().logs / (n == 0 ? std::string("daphne.log") : "daphne.log." + std::to_string(n));
  }
  TillFolders folders;
};

// Each start rotates the logs and then writes a new daphne.log. "earlier run" goes to .1 on the
// first rotation, reaches .5 on the fifth and is removed on the sixth. After start 6, .1 holds
// "start 5" down to .5 holding "start 1", and .6 is never created.
TEST_F(ServerLogs, each_rotation_moves_every_log_one_step_and_drops_the_oldest) {
  write_file(log(0), "earlier run");
  for (int start = 1; start <= 6; ++start) {
    ASSERT_TRUE(rotate_server_logs(folders.layout().logs));
    write_file(log(0), "start " + std::to_string(start));
  }
  EXPECT_EQ(read_file(log(0)), "start 6");
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(read_file(log(n)), "start " + std::to_string(6 - n)) << n;
  EXPECT_FALSE(std::filesystem::exists(log(6)));
}

// Before: daphne.log, .2 and .3, with .1 missing. The higher numbers move first, .3 to .4 and then
// .2 to .3, and daphne.log then becomes .1, so .2 ends up absent.
TEST_F(ServerLogs, gaps_are_skipped_and_a_rename_replaces_the_target) {
  write_file(log(0), "newest");
  write_file(log(2), "two");
  write_file(log(3), "three");
  ASSERT_TRUE(rotate_server_logs(folders.layout().logs));
  EXPECT_FALSE(std::filesystem::exists(log(0)));
  EXPECT_EQ(read_file(log(1)), "newest");
  EXPECT_FALSE(std::filesystem::exists(log(2)));
  EXPECT_EQ(read_file(log(3)), "two");
  EXPECT_EQ(read_file(log(4)), "three");
}

// A non-empty folder named daphne.log.5 cannot be removed. Removing .5 is the first step, so the
// rotation stops before anything else moves and daphne.log keeps its text. The message is the
// system's text for ENOTEMPTY.
TEST_F(ServerLogs, an_oldest_log_that_cannot_be_removed_stops_the_rotation_before_any_move) {
  std::filesystem::create_directories(log(5) / "kept");
  write_file(log(0), "newest");
  const auto rotated = rotate_server_logs(folders.layout().logs);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().text, "could not remove " + log(5).string() + ": Directory not empty");
  EXPECT_EQ(read_file(log(0)), "newest");
}

// The lambda runs while the logs folder is read-only. .5 and .4 are missing and skipped, so the
// first real step is .3 to .4, which fails with EACCES. Nothing else moves. The lambda returns
// "moved" on success so that a wrong outcome still shows up in the comparison.
TEST_F(ServerLogs, a_log_the_file_system_refuses_to_move_fails_with_its_message) {
  write_file(log(0), "newest");
  write_file(log(3), "three");
  const std::string text = testing::with_logs_folder_read_only(folders, [&]() -> std::string {
    const auto rotated = rotate_server_logs(folders.layout().logs);
    return rotated ? "moved" : rotated.error().text;
  });
  EXPECT_EQ(text, "could not rename " + log(3).string() + " to " + log(4).string() + ": Permission denied");
  EXPECT_EQ(read_file(log(0)), "newest");
  EXPECT_EQ(read_file(log(3)), "three");
}

class FakeTillServer : public ::testing::Test {
 protected:
  TillFolders folders;
};

// Case one: stdout "A" and stderr "B" join as "A\nB". Case two: the CR LF and the trailing LF are
// kept as they are, and byte \377 becomes EF BF BD. Case three exits 0 and passes, so output on
// stderr alone is no failure.
TEST_F(FakeTillServer, migration_failure_text_is_output_a_line_feed_and_error_untrimmed) {
  struct Case {
    const char* script;
    std::optional<std::string> failure;
  } cases[] = {
      {"printf 'A'; printf 'B' >&2; exit 1", "A\nB"},
      {"printf ' out\\r\\n'; printf 'bad \\377 byte\\n' >&2; exit 2", " out\r\n\nbad \xef\xbf\xbd byte\n"},
      {"echo all fine; echo warning >&2; exit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    folders.fake_python(c.script);
    const auto migrated = run_migration(*folders.environment());
    if (c.failure) {
      ASSERT_FALSE(migrated) << c.script;
      EXPECT_EQ(migrated.error().text, *c.failure);
    } else {
      EXPECT_TRUE(migrated) << migrated.error().text;
    }
  }
}

TEST_F(FakeTillServer, migration_runs_manage_py_in_the_app_folder_with_the_migrate_job_name) {
  folders.fake_python("printf '%s|' \"$PWD\" \"$@\" \"$POS_LOG_NAME\" >&2; exit 1");
  const auto migrated = run_migration(*folders.environment());
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().text,
            "\n" + (folders.resources() / "app").string() + "|manage.py|migrate|--noinput|migrate|");
}

// No fake_python call, so python/bin/python3 does not exist; the text ends with the system's
// message for ENOENT.
TEST_F(FakeTillServer, migration_without_python_cannot_start) {
  const auto migrated = run_migration(*folders.environment());
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().text, "could not start python: " + (folders.resources() / "python/bin/python3").string() +
                                       ": No such file or directory");
}

// "stdin: empty" shows that the read reached end of file, so the server gets no input to read.
// Both streams land in one file in the order they were written. daphne.log is created readable and
// writable by its owner only, and -p 8123 comes from the environment's till port.
TEST_F(FakeTillServer, server_gets_the_daphne_command_and_writes_both_streams_into_daphne_log) {
  folders.fake_python(
      "echo \"args: $*\"; echo \"job: $POS_LOG_NAME\" >&2; read line || echo 'stdin: empty'; echo done >&2");
  // start_server puts the child in this job before it runs, so a job must exist first.
  auto job = create_job();
  ASSERT_TRUE(job);
  auto server = start_server(*folders.environment(8123), *job);
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_EQ(server->wait().value(), platform::ExitStatus::exited(0));
  EXPECT_EQ(read_file(folders.layout().logs / "daphne.log"),
            "args: -m daphne -v 0 -b 127.0.0.1 -p 8123 src.asgi:application\njob: pos\nstdin: empty\ndone\n");
  EXPECT_EQ(std::filesystem::status(folders.layout().logs / "daphne.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The rotation runs before the spawn, so even a start that fails moves the old daphne.log to .1.
// Unlike run_migration, the error carries no "could not start python" prefix.
TEST_F(FakeTillServer, server_that_cannot_start_reports_the_system_error_after_rotating) {
  write_file(folders.layout().logs / "daphne.log", "before");
  auto job = create_job();
  ASSERT_TRUE(job);
  auto server = start_server(*folders.environment(), *job);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text, (folders.resources() / "python/bin/python3").string() + ": No such file or directory");
  EXPECT_EQ(read_file(folders.layout().logs / "daphne.log.1"), "before");
}

}  // namespace
}  // namespace tavoro::till_server

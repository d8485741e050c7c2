// The till keeps working through faults, end to end: a till server killed or stopped, a web
// process killed, starts that keep failing, a shell killed mid-migration, and the engine's own
// controls, all with the real program and the demo till server.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/shell_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace tavoro::e2e;
using tavoro::testing::eventually;
using tavoro::testing::read_file;
using tavoro::testing::write_file;

// The till server's port, from its command line ("-p PORT").
std::uint16_t till_port_of(pid_t server) {
  // /proc cmdline separates the arguments with NUL bytes, so splitting on '\0' restores argv: "...
  // -p 8123" gives 8123. The result is 0 when no -p is followed by a value.
  std::istringstream all(read_file("/proc/" + std::to_string(server) + "/cmdline"));
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(all, argument, '\0');) arguments.push_back(argument);
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == "-p") return static_cast<std::uint16_t>(std::stoi(arguments[i + 1]));
  return 0;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // stat reads "pid (comm) state ppid ...", and comm may itself hold spaces or ')', so the last
  // ')' is used; skipping ") S " (four characters) lands on ppid. For example, "42 (a b) S 17 ..."
  // gives 17, and an empty read gives 0.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 4));
  pid_t parent = 0;
  fields >> parent;
  return parent;
}

// Live processes started, directly or not, by `ancestor` whose command line contains `text`
// (the engine may start its web process through a sandbox helper).
std::vector<pid_t> descendants_of(pid_t ancestor, const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "cmdline").find(text) == std::string::npos) continue;
    // A zombie has ended but has not been reaped yet; it is not counted as live.
    if (read_file(entry.path() / "stat").find(") Z ") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // Walks up the parents until init (1) or an unreadable process (0); a process reparented to
    // init after its parent died no longer counts as a descendant.
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// A migration of this data folder, if one runs.
bool migration_runs(const std::filesystem::path& data_folder) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find("manage.py") == std::string::npos || cmdline.find("migrate") == std::string::npos) continue;
    if (read_file(entry.path() / "stat").find(") Z ") != std::string::npos) continue;
    // Matching on CLOUD_DATA_DIR keeps migrations for other data folders, such as those of other
    // tests running at the same time, from counting.
    const auto env = environment_of(std::stoi(name));
    const auto it = env.find("CLOUD_DATA_DIR");
    if (it != env.end() && it->second == data_folder.string()) return true;
  }
  return false;
}

class RecoveryEndToEnd : public ShellEndToEnd {
 protected:
  // How often the till server opened the till page (each launch address the window loaded).
  std::size_t till_pages_opened() const {
    const std::string all = read_file(data / "logs" / "pos.log");
    std::size_t count = 0;
    // Each search starts one past the last hit, so every occurrence is counted once.
    for (auto at = all.find("launch: the till page was opened"); at != std::string::npos;
         at = all.find("launch: the till page was opened", at + 1))
      ++count;
    return count;
  }

  // The colour of one screen pixel as ImageMagick's pixel listing writes it ("#F4F1EA"),
  // read from the screen at 8 bits per channel (the default depth writes 16).
  std::string pixel(int x_position, int y_position) const {
    // ImageMagick's import grabs a 1x1 crop of the root window; txt:- writes a header line
    // starting with "#", then a pixel line holding " #RRGGBB". Finding " #" skips the header, and
    // 7 characters are the '#' plus six hex digits; a failed capture gives "".
    const std::string text = x("import -window root -crop 1x1+" + std::to_string(x_position) + "+" +
                               std::to_string(y_position) + " -depth 8 txt:- 2>/dev/null");
    const auto hash = text.find(" #");  // after the header line, which starts with "#"
    return hash == std::string::npos ? "" : text.substr(hash + 1, 7);
  }
  // The till page's own background (the start and restarting pages are #111111).
  bool till_page_shown() const { return pixel(5, 795) == "#F4F1EA"; }

  // Rings up a sale as a till would: a session through the launch address, then the form.
  void ring_up(std::uint16_t port, const std::string& secret, int quantity) {
    // The first request follows the launch redirect and stores the session in a Netscape-format
    // cookie jar, where the name and the value are separated by a tab. The token is whatever
    // follows "till_csrf\t" (10 characters), and a later line wins.
    const std::string jar = (temp / "cookies").string();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    capture("curl -s -L -c " + jar + " -b " + jar + " '" + base + "/launch/?s=" + secret + "' -o /dev/null");
    std::string token;
    std::istringstream cookies(read_file(jar));
    for (std::string line; std::getline(cookies, line);) {
      const auto at = line.find("till_csrf\t");
      if (at != std::string::npos) token = line.substr(at + 10);
    }
    ASSERT_FALSE(token.empty()) << read_file(jar);
    // The sale posts the token both as a cookie and as a header; a 302 redirect is what this test
    // takes as an accepted sale.
    const std::string status =
        capture("curl -s -o /dev/null -w '%{http_code}' -c " + jar + " -b " + jar + " -H 'X-CSRFToken: " + token +
                "' -d product=1 -d quantity=" + std::to_string(quantity) + " -d payment=card " + base + "/pos/sale/");
    ASSERT_EQ(status, "302");
  }
  std::string till_page(std::uint16_t port, const std::string& secret) {
    // A separate jar fetches the page through a fresh session of its own.
    const std::string jar = (temp / "cookies-after").string();
    return capture("curl -s -L -c " + jar + " -b " + jar + " 'http://127.0.0.1:" + std::to_string(port) +
                   "/launch/?s=" + secret + "'");
  }
};

TEST_F(RecoveryEndToEnd, a_till_server_killed_mid_shift_comes_back_with_the_sale_it_committed) {
  const pid_t shell = start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log();
  ASSERT_TRUE(eventually([&] { return till_pages_opened() == 1; }, 30s));
  const auto server = till_server_of(data);
  ASSERT_TRUE(server.has_value());
  const std::string secret = environment_of(*server).at("POS_LAUNCH_SECRET");
  const std::uint16_t port = till_port_of(*server);
  // Opening the launch address through curl also counts as a till page opened, so the count is now
  // 2.
  ring_up(port, secret, 37);

  kill(*server, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return log_has("[WARN] the till server ended by itself (exit code: signal 9); restarting it\n"); }, 10s))
      << log();
  ASSERT_TRUE(eventually([&] { return log_count("the till is up on port ") == 2; }, 60s)) << log();
  // 3 = the window's first load, the ring_up session, and the window loading the till again after
  // the restart.
  ASSERT_TRUE(eventually([&] { return till_pages_opened() == 3; }, 30s)) << "the window opened the till again";
  EXPECT_TRUE(eventually([&] { return till_page_shown(); }));
  screenshot("till-after-server-killed");
  const auto new_server = till_server_of(data);
  ASSERT_TRUE(new_server.has_value());
  EXPECT_NE(new_server, server);
  // The sale of 37 must be listed by the new server, so a sale that was committed survives a
  // SIGKILL.
  EXPECT_NE(till_page(port, secret).find("37 \xC3\x97 "), std::string::npos) << "the sale is listed";
  EXPECT_EQ(log().find(secret), std::string::npos);
  // A 0 ms wait only polls: nothing means the shell is still running.
  EXPECT_EQ(wait_exit(shell, 0ms), std::nullopt) << "the shell runs on";
}

TEST_F(RecoveryEndToEnd, a_stopped_till_server_is_ended_and_the_till_comes_back) {
  start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log();
  // Stop it only once the window's first till page has been opened, or that page is lost with it.
  ASSERT_TRUE(eventually([&] { return till_pages_opened() == 1; }, 30s));
  const auto server = till_server_of(data);
  ASSERT_TRUE(server.has_value());
  // SIGSTOP leaves the server alive but silent, so only the health checks can notice it; the 90 s
  // allows for three missed checks in a row.
  kill(*server, SIGSTOP);
  ASSERT_TRUE(eventually(
      [&] {
        return log_has("[WARN] the till server did not answer 3 health checks in a row; ending it and restarting it\n");
      },
      90s))
      << log();
  ASSERT_TRUE(eventually([&] { return log_count("the till is up on port ") == 2; }, 60s)) << log();
  // An empty stat means the process is gone and was reaped, not left as a zombie.
  EXPECT_TRUE(read_file("/proc/" + std::to_string(*server) + "/stat").empty()) << "ended and reaped";
  // 2 = the first load plus the load after the restart; nothing else opens the launch address in
  // this test.
  EXPECT_TRUE(eventually([&] { return till_pages_opened() == 2; }, 30s))
      << till_pages_opened() << " till pages opened\n"
      << read_file(data / "logs" / "pos.log");
}

TEST_F(RecoveryEndToEnd, a_killed_web_process_loads_the_till_page_again) {
  const pid_t shell = start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log();
  ASSERT_TRUE(eventually([&] { return till_pages_opened() == 1; }, 30s));
  std::vector<pid_t> web;
  ASSERT_TRUE(eventually(
      [&] {
        // The web process may be started through a sandbox helper, so every descendant whose
        // command line matches is killed.
        web = descendants_of(shell, "WebKitWebProcess");
        return !web.empty();
      },
      10s));
  for (const pid_t pid : web) kill(pid, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return log_has("[WARN] the web view's page process ended: it crashed; loading the page again\n"); }, 10s))
      << log();
  EXPECT_TRUE(eventually([&] { return till_pages_opened() == 2; }, 30s)) << "through the launch address";
  EXPECT_TRUE(eventually([&] { return till_page_shown(); }));
}

TEST_F(RecoveryEndToEnd, starts_that_keep_failing_are_retried_with_growing_pauses_until_the_till_comes_back) {
  const pid_t shell = start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log();
  const auto server = till_server_of(data);
  ASSERT_TRUE(server.has_value());
  // Snapshots from before the trouble.
  const std::vector<std::string> earlier{"0.5.8-20260101T080000Z.sqlite3", "0.5.8-20260102T080000Z.sqlite3",
                                         "0.5.8-20260103T080000Z.sqlite3", "0.5.8-20260104T080000Z.sqlite3"};
  // Snapshots placed before the failures, checked at the end to show that the failing restarts
  // neither remove nor replace them.
  for (const auto& name : earlier) std::filesystem::copy_file(data / "pos.sqlite3", data / "backups" / name);

  // The marker file keeps the till server from coming up, so every automatic restart fails until
  // it is removed.
  write_file(data / "demo-fail-server", "");
  kill(*server, SIGKILL);
  // The pause doubles after each failed restart: 1 s, then 2 s, then 4 s.
  for (const auto& line : {"automatic restart 1 did not bring the till back; the next one in 1 s",
                           "automatic restart 2 did not bring the till back; the next one in 2 s",
                           "automatic restart 3 did not bring the till back; the next one in 4 s"}) {
    EXPECT_TRUE(eventually([&] { return log_has(std::string("[WARN] ") + line + "\n"); }, 60s)) << line << "\n"
                                                                                                << log();
  }
  screenshot("restarting-page");
  // While the restarts fail, the window shows the restarting page, not the till page.
  EXPECT_FALSE(till_page_shown());
  std::filesystem::remove(data / "demo-fail-server");
  ASSERT_TRUE(eventually([&] { return log_count("the till is up on port ") == 2; }, 60s)) << log();
  EXPECT_TRUE(eventually([&] { return till_page_shown(); }, 20s));
  EXPECT_EQ(wait_exit(shell, 0ms), std::nullopt) << "the shell stayed alive";
  for (const auto& name : earlier) EXPECT_TRUE(std::filesystem::exists(data / "backups" / name)) << name;
  // At least two of the restart attempts found the database unchanged and took no new snapshot.
  EXPECT_GE(log_count("no new upgrade backup: the database is unchanged since "), 2u) << log();
}

TEST_F(RecoveryEndToEnd, killing_the_shell_during_a_slow_migration_leaves_no_migration_running) {
  std::filesystem::create_directories(data);
  // The marker slows the migration down so that it is still running when the shell is killed.
  write_file(data / "demo-slow-migrate", "60");
  const pid_t shell = start_shell();
  ASSERT_TRUE(eventually([&] { return migration_runs(data); }, 30s)) << log();
  // SIGKILL gives the shell no chance to clean up, yet the migration must still end by itself.
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !migration_runs(data); }));
}

TEST_F(RecoveryEndToEnd, a_right_click_and_the_mouse_back_button_leave_the_till_page_where_it_is) {
  start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log();
  ASSERT_TRUE(eventually([&] { return till_page_shown(); }, 30s));
  // The engine's own menu would open with Back first: Down and Return would pick it.
  x("xdotool mousemove 640 500 click 3");
  std::this_thread::sleep_for(700ms);
  screenshot("till-context-menu");
  x("xdotool key Down Return");
  std::this_thread::sleep_for(300ms);
  x("xdotool key Escape");
  // Button 8 is the mouse's back button under X; the page must not go back, so the till page is
  // loaded only once and the error page never appears.
  x("xdotool mousemove 640 500 click 8");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(till_page_shown());
  EXPECT_EQ(till_pages_opened(), 1u);
  EXPECT_FALSE(log_has("showing the error page"));
}

}  // namespace

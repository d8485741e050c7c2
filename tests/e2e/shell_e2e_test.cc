// The real program end to end: tavoro_pos_desktop with the demo till server, on a display of
// its own (Xvfb with the openbox window manager), in a fresh data folder per test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/shell_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace tavoro::e2e;
using tavoro::testing::eventually;
using tavoro::testing::read_file;
using tavoro::testing::write_file;

TEST_F(ShellEndToEnd, a_fresh_start_opens_the_till_and_the_till_server_can_ask_for_restarts) {
  start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log() << read_file(temp / "shell.out");
  EXPECT_TRUE(log_has("[INFO] Tavoro POS 0.5.9 starting\n"));
  EXPECT_TRUE(log_has("[INFO] database choice is Local\n"));
  // This development build has no release settings, and says so once.
  EXPECT_EQ(log_count("[WARN] this development build has no release endpoint: the update check asks the placeholder "
                      "https://updates.tavoro.example/pos/latest.json\n"),
            1u);
  ASSERT_TRUE(eventually([&] { return main_window_viewable(); }));
  screenshot("till-page");

  const auto server = till_server_of(data);
  ASSERT_TRUE(server.has_value());
  const auto env = environment_of(*server);
  // The shell does not pass its own PYTHONPATH on to the till server.
  EXPECT_EQ(env.count("PYTHONPATH"), 0u);
  const std::string secret = env.at("POS_LAUNCH_SECRET");
  const std::string restart_url = env.at("POS_SHELL_RESTART_URL");
  ASSERT_TRUE(restart_url.starts_with("http://127.0.0.1:") && restart_url.ends_with("/restart")) << restart_url;
  const auto control_port = static_cast<std::uint16_t>(std::stoi(restart_url.substr(17)));
  EXPECT_EQ(log().find(secret), std::string::npos) << "the launch secret is never logged";

  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  // Three refusals: a wrong secret (64 zeros), the wrong method, and the path with a trailing
  // slash; each gets the same fixed 403 answer.
  for (const std::string& bad : {"POST /restart HTTP/1.1\r\nX-Launch-Secret: " + std::string(64, '0') + "\r\n\r\n",
                                 "GET /restart HTTP/1.1\r\nX-Launch-Secret: " + secret + "\r\n\r\n",
                                 "POST /restart/ HTTP/1.1\r\nX-Launch-Secret: " + secret + "\r\n\r\n"}) {
    EXPECT_EQ(http(control_port, bad), forbidden);
  }
  // The first refusal is warned about at once; the two after it are counted for the next warning,
  // at most once a minute, so a flood of them never fills the log.
  EXPECT_TRUE(eventually([&] { return log_count("[WARN] the control listener refused a request") == 1; })) << log();
  EXPECT_EQ(log_count("requests since its last warning"), 0u) << log();
  EXPECT_EQ(till_server_of(data), server) << "the till keeps running";

  // What the till's Database page does: change database.json, then ask for a restart.
  write_file(data / "database.json", R"({"mode": "local", "note": "switched by the Database page"})");
  // The header name is matched case-insensitively, so a lower-case x-launch-secret is accepted.
  EXPECT_EQ(http(control_port, "POST /restart HTTP/1.1\r\nx-launch-secret: " + secret + "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ASSERT_TRUE(eventually([&] { return log_count("the till is up on port ") == 2; })) << log();
  EXPECT_TRUE(log_has("[INFO] the page asked for a restart\n"));
  EXPECT_TRUE(log_has("[INFO] the server was stopped\n"));
  EXPECT_TRUE(log_has("[INFO] database choice is now Local\n"));
  std::size_t snapshots = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data / "backups"))
    snapshots += entry.path().filename().string().starts_with("0.5.9-") && entry.path().extension() == ".sqlite3";
  EXPECT_EQ(snapshots, 1u) << "the relaunch took the upgrade backup";
  const auto new_server = till_server_of(data);
  ASSERT_TRUE(new_server.has_value());
  EXPECT_NE(new_server, server);
}

TEST_F(ShellEndToEnd, closing_hides_the_till_a_second_start_brings_it_back_and_exit_quits_cleanly) {
  const pid_t shell = start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log();
  ASSERT_TRUE(eventually([&] { return main_window_viewable(); }));
  const std::string geometry = x("xwininfo -id " + main_window_id());
  EXPECT_NE(geometry.find("Width: 1280"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 800"), std::string::npos) << geometry;

  // wmctrl -c asks the window manager to close the window with this title, as the close button
  // would.
  x("wmctrl -c 'Tavoro POS'");
  ASSERT_TRUE(eventually([&] { return log_has("[INFO] the window was closed; the till is in the tray\n"); }))
      << log();
  EXPECT_TRUE(eventually([&] { return !main_window_viewable(); }));
  EXPECT_TRUE(till_server_of(data).has_value());

  // The second start hands over to the running shell and ends with 0, which shows the first window
  // again.
  const pid_t second = start_shell();
  EXPECT_EQ(wait_exit(second, 60s), 0) << "a second start hands over and ends";
  EXPECT_TRUE(eventually([&] { return main_window_viewable(); })) << "the first window is back";

  // The till page's Exit goes to /pos/exit/, whose page calls app_quit.
  EXPECT_TRUE(press_until("xdotool mousemove 1234 28 click 1", [&] {
    return log_has("[INFO] the page asked the shell to quit\n");
  })) << log();
  EXPECT_EQ(wait_exit(shell, 60s), 0) << log();
  // Quitting through the page also stops the till server.
  EXPECT_TRUE(eventually([&] { return !till_server_of(data).has_value(); })) << "no till server is left";
}

TEST_F(ShellEndToEnd, killing_the_shell_takes_the_till_server_with_it) {
  const pid_t shell = start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log();
  const auto server = till_server_of(data);
  ASSERT_TRUE(server.has_value());
  // A shell ended by SIGKILL cannot clean up, yet its till server must not outlive it.
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !till_server_of(data).has_value(); }));
}

TEST_F(ShellEndToEnd, a_secret_key_too_short_shows_the_error_page_and_closing_quits) {
  std::filesystem::create_directories(data);
  // A secret key this short makes the start fail before any till server is launched.
  write_file(data / "secret_key", "too short");
  const pid_t shell = start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("showing the error page at "); })) << log();
  EXPECT_TRUE(log_has("[ERROR] start failed: The secret key file cannot be read. | secret_key too short\n"));
  ASSERT_TRUE(eventually([&] { return main_window_viewable(); }));
  std::this_thread::sleep_for(1s);
  screenshot("secret-key-error");
  EXPECT_FALSE(till_server_of(data).has_value());
  x("wmctrl -c 'Tavoro POS'");
  // A close before the till is up quits the program, with exit code 0, instead of hiding the
  // window.
  EXPECT_EQ(wait_exit(shell, 60s), 0);
  EXPECT_TRUE(log_has("[INFO] the window was closed before the till was up; quitting\n"));
}

TEST_F(ShellEndToEnd, an_unreachable_database_server_offers_this_machines_own_database) {
  std::filesystem::create_directories(data);
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 makes the kernel pick a free port, which getsockname reads back; once the
  // socket is closed nothing listens there, so connecting to it is expected to fail.
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const int closed_port = ntohs(address.sin_port);
  close(probe);
  write_file(data / "database.json",
             R"({"mode": "network", "host": "127.0.0.1", "port": )" + std::to_string(closed_port) + "}");

  start_shell();
  ASSERT_TRUE(eventually([&] { return log_has("[ERROR] the database server does not answer: 127.0.0.1:"); })) << log();
  ASSERT_TRUE(eventually([&] { return main_window_viewable(); }));
  std::this_thread::sleep_for(1500ms);
  screenshot("offline-page");
  // Keyboard: the first two stops are "Try again" and "Use this machine's own database" (a
  // press that lands on "Try again" only shows this page again).
  ASSERT_TRUE(press_until("xdotool mousemove 5 795 click 1 key Tab Tab Return", [&] {
    return log_has("[INFO] the offline page asked for this machine's own database\n");
  })) << log();
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); })) << log();
  // Choosing this machine's own database rewrites database.json to local mode only.
  EXPECT_EQ(read_file(data / "database.json"), R"({"mode": "local"})");
  EXPECT_TRUE(log_has("[INFO] database choice is now Local\n"));
}

}  // namespace

// The self-update end to end: two packaging builds (0.5.9 and 0.6.0, differing only in their
// version) against a loopback HTTPS release server with a test CA and a test release key;
// version A installed with its installer into a fresh HOME and run on a private display with
// the demo till server, the page pressed as a user would. The updated till prints a receipt
// through the installed release's printing helper into the private cups-pdf printer of
// scripts/test-services.sh (TAVORO_TEST_CUPS_SERVER) when it runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/https_server.h"
#include "tests/support/shell_log_reader.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_display.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavoro::testing::eventually;
using tavoro::testing::read_file;
using tavoro::testing::run_command;
using tavoro::testing::spawn;
using tavoro::testing::write_file;
using tavoro::testing::XDisplay;

const fs::path source_dir = TAVORO_SOURCE_DIR;
const fs::path release_tool = fs::path(TAVORO_BINARY_DIR) / "tools" / "release" / "tavoro_release";
constexpr const char* version_a = "0.5.9";
constexpr const char* version_b = "0.6.0";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

const XDisplay& display() {
  static const XDisplay shared(1280, 800, XDisplay::Manager::openbox);
  return shared;
}

std::string installer_name(const std::string& version) { return "Tavoro-POS-" + version + "-x86_64-setup.run"; }

class SelfUpdate : public ::testing::Test, protected tavoro::testing::ShellLogReader {
 protected:
  // The maker's side, once: test CA and release server, release key, the two installers.
  static void SetUpTestSuite() {
    s_root = new tavoro::testing::TempFolder();
    fs::create_directories(*s_root / "served");
    s_authority =
        new tavoro::update::testing::TestAuthority(tavoro::update::testing::make_test_authority(*s_root / "ca"));
    s_server = new tavoro::update::testing::HttpsServer(*s_authority, *s_root / "served");
    if (s_authority->ca_file.empty() || !s_server->running()) return;
    const fs::path private_key = *s_root / "release-private.pem";
    const fs::path public_key = *s_root / "release-public.pem";
    if (std::system((quoted(release_tool) + " keygen " + quoted(private_key) + " " + quoted(public_key)).c_str()) != 0)
      return;
    // A folder beside the normal build, so the compiler cache serves the unchanged sources.
    const fs::path build = fs::path(TAVORO_BINARY_DIR).string() + "-update-e2e";
    const std::string settings =
        "TAVORO_RELEASE_HOST=127.0.0.1:" + std::to_string(s_server->port()) +
        " TAVORO_RELEASE_KEY_FILE=" + quoted(public_key) + " TAVORO_RELEASE_CA_FILE=" + quoted(s_authority->ca_file) +
        " TAVORO_RELEASE_BUILD=" + quoted(build) + " TAVORO_RELEASE_BUILD_TYPE=" + TAVORO_BUILD_TYPE +
        " TAVORO_DIST=" + quoted(*s_root / "dist");
    for (const char* version : {version_a, version_b}) {
      const std::string command = settings + " " + quoted(source_dir / "scripts" / "release") + " " + version + " >>" +
                                  quoted(*s_root / "release.log") + " 2>&1";
      if (std::system(command.c_str()) != 0) return;
    }
    s_ready = true;
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_authority;
    delete s_root;
  }

  void SetUp() override {
    if (display().tool_missing()) GTEST_SKIP() << "no private display: " << display().error();
    ASSERT_TRUE(display().ok()) << display().error();
    ASSERT_TRUE(s_ready) << "the release builds failed:\n" << read_file(*s_root / "release.log");
  }
  void TearDown() override { end_shop(); }

  // A fresh HOME: a new shop machine.
  void new_shop(const std::string& name) {
    end_shop();
    home = temp.path() / name;
    fs::create_directories(home);
    // The till's user points its CUPS clients at the private print server.
    if (const char* cups = std::getenv("TAVORO_TEST_CUPS_SERVER"); cups != nullptr && *cups != '\0') {
      fs::create_directories(home / ".cups");
      write_file(home / ".cups" / "client.conf", std::string("ServerName ") + cups + "\n");
    }
    fs::create_directories(temp.path() / (name + "-run"));
    ::chmod((temp.path() / (name + "-run")).c_str(), 0700);
    runtime = temp.path() / (name + "-run");
    root = home / ".local" / "opt" / "tavoro-pos";
    data = home / ".local" / "share" / "com.tavoro.pos";
    fs::remove(*s_root / "served" / "latest.json");
  }
  void end_shop() {
    if (home.empty()) return;
    for (const pid_t pid : programs()) ::kill(pid, SIGKILL);
    if (shell > 0) {
      ::kill(shell, SIGKILL);
      ::waitpid(shell, nullptr, 0);
      shell = -1;
    }
    if (HasFailure()) {
      std::cerr << "shell.log of " << home << ":\n"
                << log() << "\ninstaller.log:\n"
                << read_file(root / "installer.log") << "\n";
    }
    home.clear();
  }

  std::vector<std::string> environment() const {
    return {"PATH=/usr/bin:/bin",
            "DISPLAY=" + display().name(),
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "LANG=C.UTF-8"};
  }
  std::string environment_prefix() const {
    std::string prefix = "env -i";
    for (const auto& entry : environment()) prefix += " '" + entry + "'";
    return prefix;
  }

  // Installs A with its installer, as a shop does (without questions).
  void install_a() {
    const std::string out = run_command(
        environment_prefix() + " " + quoted(*s_root / "dist" / installer_name(version_a)) + " /P 2>&1; echo exit=$?");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    ASSERT_EQ(fs::read_symlink(root / "current"), version_a);
  }

  // Publishes B's installer (changed by `damage` after it was measured) and its signed manifest.
  void publish_b(const std::function<void(const fs::path&)>& damage_after_signing = {},
                 const std::function<void(const fs::path&)>& damage_before_signing = {}) {
    const fs::path served = *s_root / "served" / installer_name(version_b);
    fs::copy_file(*s_root / "dist" / installer_name(version_b), served, fs::copy_options::overwrite_existing);
    if (damage_before_signing) damage_before_signing(served);
    const fs::path unsigned_manifest = *s_root / "latest.unsigned.json";
    const std::string make = quoted(release_tool) + " manifest " + version_b + " 0.5.0 " +
                             s_server->url("/files/" + installer_name(version_b)) + " https://127.0.0.1/notes " +
                             quoted(served) + " >" + quoted(unsigned_manifest);
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string sign = quoted(release_tool) + " sign " + quoted(*s_root / "release-private.pem") + " " +
                             quoted(unsigned_manifest) + " " + quoted(*s_root / "served" / "latest.json");
    ASSERT_EQ(std::system(sign.c_str()), 0);
    if (damage_after_signing) damage_after_signing(served);
  }

  void start_a() {
    const int out = ::open((temp.path() / "shell.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    shell = spawn({(root / "current" / "tavoro_pos_desktop").string()}, environment(), {.output = out});
    ::close(out);
    ASSERT_GT(shell, 0);
  }

  // Programs of this installation that run (the ones the installer started are not ours).
  std::vector<pid_t> programs() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string().starts_with(root.string() + "/")) found.push_back(std::stoi(name));
    }
    return found;
  }
  bool shell_exited(std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          int status = 0;
          if (::waitpid(shell, &status, WNOHANG) != shell) return false;
          shell = -1;
          return true;
        },
        limit);
  }

  static int sales_in(const fs::path& database) {
    const std::string out =
        run_command("sqlite3 " + quoted(database) + " 'select count(*) from till_sale' 2>/dev/null");
    return out.empty() ? -1 : std::atoi(out.c_str());
  }

  std::string x(const std::string& command) const { return run_command("DISPLAY=" + display().name() + " " + command); }
  bool press_until(const std::string& keys, const std::function<bool()>& done) const {
    return eventually(
        [&] {
          x("xdotool mousemove 5 795 click 1 key --clearmodifiers " + keys);
          return eventually(done, 5s);
        },
        60s);
  }

  // The page's access keys (Alt with a letter) press one button wherever the focus is, also
  // while the page is still loading: counting Tab stops went astray there and pressed Exit.
  void ring_up_a_sale() {
    const int before = sales_in(data / "pos.sqlite3");
    ASSERT_GT(before, 0);
    ASSERT_TRUE(press_until("alt+s", [&] {
      return sales_in(data / "pos.sqlite3") > before;
    })) << log();
  }
  // Alt+P is the newest sale's Print receipt.
  void print_the_newest_receipt() {
    const fs::path output = std::getenv("TAVORO_TEST_CUPS_OUTPUT");
    const auto receipts = [&] {
      std::set<std::string> names;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(output, ec))
        if (entry.path().filename().string().starts_with("receipt-")) names.insert(entry.path().string());
      return names;
    };
    const auto before = receipts();
    std::string printed;
    ASSERT_TRUE(press_until("alt+p",
                            [&] {
                              for (const auto& name : receipts())
                                if (!before.contains(name)) printed = name;
                              return !printed.empty();
                            }))
        << log() << read_file(data / "logs" / "pos.log");
    // cups-pdf writes the file in place: its text is complete once it can be read.
    std::string text;
    eventually(
        [&] {
          text = run_command("pdftotext " + quoted(fs::path(printed)) + " - 2>/dev/null");
          return text.find("Tavoro POS - receipt ") != std::string::npos;
        },
        60s);
    fs::remove(printed);
    EXPECT_NE(text.find("Tavoro POS - receipt "), std::string::npos) << text;
    EXPECT_NE(read_file(data / "logs" / "pos.log").find(": sent to the default printer (receipt-"), std::string::npos);
  }
  void press_restart_and_update() {
    ASSERT_TRUE(press_until("alt+u", [&] {
      return log_has("[INFO] the page asked to restart for the update\n");
    })) << log();
  }

  void a_is_up_with_the_update_ready() {
    ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); }, 120s)) << log();
    ASSERT_TRUE(log_has(std::string("[INFO] Tavoro POS ") + version_a + " starting\n"));
    EXPECT_FALSE(log_has("this development build has no release endpoint")) << "a packaging build has its own";
    ASSERT_TRUE(
        eventually([&] { return log_has(std::string("update: ") + version_b + " downloaded and verified"); }, 60s))
        << log();
    // The page takes the notice when it next asks update_status (after every load): the presses
    // that follow are repeated until the page has it.
  }

  inline static tavoro::testing::TempFolder* s_root = nullptr;
  inline static tavoro::update::testing::TestAuthority* s_authority = nullptr;
  inline static tavoro::update::testing::HttpsServer* s_server = nullptr;
  inline static bool s_ready = false;

  tavoro::testing::TempFolder temp;
  fs::path home, runtime, root;
  pid_t shell = -1;

  // The three cases, each on a new shop machine.
  void a_finds_b_and_the_page_installs_it_keeping_the_sale();
  void an_installer_damaged_after_signing_is_never_started_and_a_keeps_running();
  void an_installer_that_fails_halfway_leaves_a_current_and_running();
};

void SelfUpdate::a_finds_b_and_the_page_installs_it_keeping_the_sale() {
  new_shop("updated");
  ASSERT_NO_FATAL_FAILURE(install_a());
  ASSERT_NO_FATAL_FAILURE(publish_b());
  ASSERT_NO_FATAL_FAILURE(start_a());
  ASSERT_NO_FATAL_FAILURE(a_is_up_with_the_update_ready());
  ASSERT_NO_FATAL_FAILURE(ring_up_a_sale());
  const int sales = sales_in(data / "pos.sqlite3");
  ASSERT_NO_FATAL_FAILURE(a_is_up_with_the_update_ready());
  ASSERT_NO_FATAL_FAILURE(press_restart_and_update());
  ASSERT_TRUE(shell_exited(30s)) << "A ends after starting the installer\n" << log();

  const std::string b_started = std::string("[INFO] Tavoro POS ") + version_b + " starting\n";
  ASSERT_TRUE(eventually([&] { return log_has(b_started); }, 120s)) << log();
  ASSERT_TRUE(eventually([&] { return log_count("the till is up on port ") == 2; }, 120s)) << log();
  EXPECT_EQ(fs::read_symlink(root / "current"), version_b);
  EXPECT_TRUE(fs::is_directory(root / version_a)) << "the previous version is kept";
  std::optional<fs::path> snapshot;
  for (const auto& entry : fs::directory_iterator(data / "backups"))
    if (entry.path().filename().string().starts_with(std::string(version_b) + "-")) snapshot = entry.path();
  ASSERT_TRUE(snapshot) << "B took a snapshot of A's database before its migration";
  EXPECT_EQ(sales_in(*snapshot), sales);
  EXPECT_EQ(sales_in(data / "pos.sqlite3"), sales) << "the sale is still there";
  EXPECT_LT(log().find("update: installing " + std::string(version_b)), log().find(b_started));

  // The receipt goes through the helper the shell hands the till server: the installed B's own.
  EXPECT_EQ(::access((root / version_b / "tools" / "print-pdf").c_str(), X_OK), 0) << "B carries its printing helper";
  if (std::getenv("TAVORO_TEST_CUPS_SERVER") == nullptr || std::getenv("TAVORO_TEST_CUPS_OUTPUT") == nullptr) {
    std::cerr << "no private CUPS server (scripts/test-services.sh): no receipt is printed\n";
    return;
  }
  ASSERT_NO_FATAL_FAILURE(print_the_newest_receipt());
}

void SelfUpdate::an_installer_damaged_after_signing_is_never_started_and_a_keeps_running() {
  new_shop("tampered");
  ASSERT_NO_FATAL_FAILURE(install_a());
  // One byte changed in place: the size still matches, the SHA-256 does not.
  publish_b([](const fs::path& installer) {
    std::fstream file(installer, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(fs::file_size(installer) / 2);
    file.seekg(middle);
    const char byte = static_cast<char>(file.get());
    file.seekp(middle);
    file.put(static_cast<char>(~byte));
  });
  ASSERT_NO_FATAL_FAILURE(start_a());
  ASSERT_TRUE(eventually([&] { return log_has("the till is up on port "); }, 120s)) << log();
  ASSERT_TRUE(eventually([&] { return log_has("[WARN] update: download does not match the manifest"); }, 60s)) << log();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(shell_exited(0ms)) << "A keeps running";
  EXPECT_FALSE(log_has("update: installing"));
  EXPECT_EQ(fs::read_symlink(root / "current"), version_a);
  EXPECT_FALSE(fs::exists(root / version_b));
}

void SelfUpdate::an_installer_that_fails_halfway_leaves_a_current_and_running() {
  new_shop("broken");
  ASSERT_NO_FATAL_FAILURE(install_a());
  // Signed as it is: the download verifies, the unpacking breaks off.
  publish_b({}, [](const fs::path& installer) { fs::resize_file(installer, fs::file_size(installer) * 2 / 3); });
  ASSERT_NO_FATAL_FAILURE(start_a());
  ASSERT_NO_FATAL_FAILURE(a_is_up_with_the_update_ready());
  ASSERT_NO_FATAL_FAILURE(press_restart_and_update());
  ASSERT_TRUE(shell_exited(30s)) << log();
  const std::string a_started = std::string("[INFO] Tavoro POS ") + version_a + " starting\n";
  ASSERT_TRUE(eventually([&] { return log_count(a_started) == 2; }, 120s)) << "A is started again\n" << log();
  EXPECT_TRUE(eventually([&] { return log_count("the till is up on port ") == 2; }, 120s)) << log();
  EXPECT_EQ(fs::read_symlink(root / "current"), version_a);
  EXPECT_FALSE(fs::exists(root / version_b));
  EXPECT_NE(read_file(root / "installer.log").find("the installer is damaged"), std::string::npos);

  // A read what the installer left: it says so in its log and quitting does not run the same
  // installer again (before, every quit installed again and started A again).
  EXPECT_TRUE(log_has(std::string("[WARN] update: the installer could not install ") + version_b +
                      "; it is not started again at quit\n"))
      << log();
  EXPECT_TRUE(log_has(std::string("[WARN] update: the installer of ") + version_b + " said: installing Tavoro POS " +
                      version_b + " failed: the installer is damaged (unpacking failed)\n"))
      << log();
  ASSERT_TRUE(eventually([&] { return log_has(std::string("update: ") + version_b + " is already downloaded"); }, 60s))
      << log();
  // The Exit button quits through app_quit.
  ASSERT_TRUE(press_until("alt+x", [&] {
    return log_has(std::string("[INFO] update: ") + version_b +
                   " is not installed at quit: its installer gave up before\n");
  })) << log();
  EXPECT_TRUE(eventually([&] { return programs().empty(); }, 30s)) << "A ends\n" << log();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(programs().empty()) << "nothing starts A again\n" << log();
  EXPECT_EQ(log_count("update: installing "), 1u) << log();
}

// One test, so the two releases are built once for the three shops.
TEST_F(SelfUpdate, a_finds_b_installs_it_and_never_starts_a_damaged_or_broken_installer) {
  {
    SCOPED_TRACE("the update");
    a_finds_b_and_the_page_installs_it_keeping_the_sale();
  }
  {
    SCOPED_TRACE("damaged after signing");
    an_installer_damaged_after_signing_is_never_started_and_a_keeps_running();
  }
  {
    SCOPED_TRACE("failing halfway");
    an_installer_that_fails_halfway_leaves_a_current_and_running();
  }
}

}  // namespace

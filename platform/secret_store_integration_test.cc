// The Secret Service probe against real session buses: a private dbus-daemon, with and
// without a headless gnome-keyring-daemon, and buses that are not there or never answer.
#include "platform/secret_store.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace tavoro::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

constexpr auto time_limit = 2000ms;

// A child that is killed with its process group and reaped when the test ends.
class Child {
 public:
  explicit Child(const ProcessOptions& options) {
    auto started = spawn(options);
    if (started)
      m_process.emplace(std::move(*started));
    else
      m_error = started.error().text;
  }
  ~Child() {
    if (m_process) {
      (void)m_process->kill_group();
      (void)m_process->wait();
    }
  }
  bool running() const { return m_process.has_value(); }
  const std::string& error() const { return m_error; }

 private:
  std::optional<Process> m_process;
  std::string m_error;
};

class BusAddress {
 public:
  explicit BusAddress(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }
  ~BusAddress() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

class SecretStoreProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    address = "unix:path=" + (folder / "bus").string();
  }

  // A session bus of its own, which could start a keyring on demand (Debian's session
  // configuration lists gnome-keyring's service file) but runs none.
  std::unique_ptr<Child> start_bus() const {
    ProcessOptions options;
    options.program = "/usr/bin/dbus-daemon";
    options.arguments = {"--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--address=" + address};
    options.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", (folder / "home").string()}};
    auto bus = std::make_unique<Child>(options);
    tavoro::testing::eventually([&] { return std::filesystem::exists(folder / "bus"); });
    return bus;
  }

  // gnome-keyring's Secret Service, its login keyring created and unlocked with a password
  // from standard input, so that it never needs a prompt.
  std::unique_ptr<Child> start_keyring() const {
    ProcessOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", "printf tavoro | exec gnome-keyring-daemon --foreground --components=secrets --unlock"};
    options.environment = {{"PATH", "/usr/bin:/bin"},
                           {"HOME", (folder / "home").string()},
                           {"XDG_RUNTIME_DIR", (folder / "run").string()},
                           {"DBUS_SESSION_BUS_ADDRESS", address}};
    return std::make_unique<Child>(options);
  }

  TempFolder folder;
  std::string address;
};

TEST_F(SecretStoreProbe, without_a_session_bus_the_file_is_chosen) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(available_secret_store(time_limit), SecretStore::file);
  BusAddress missing("unix:path=" + (folder / "no-bus").string());
  EXPECT_EQ(available_secret_store(time_limit), SecretStore::file);
}

TEST_F(SecretStoreProbe, a_bus_without_a_running_secret_service_gives_the_file_and_starts_none) {
  const auto bus = start_bus();
  ASSERT_TRUE(bus->running()) << bus->error();
  BusAddress session(address);
  EXPECT_EQ(available_secret_store(time_limit), SecretStore::file);
  // Asked once more: had the first question started gnome-keyring, it would answer now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(available_secret_store(time_limit), SecretStore::file);
}

TEST_F(SecretStoreProbe, a_running_keyring_on_the_session_bus_is_chosen) {
  if (!std::filesystem::exists("/usr/bin/gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring is not installed";
  const auto bus = start_bus();
  ASSERT_TRUE(bus->running()) << bus->error();
  const auto keyring = start_keyring();
  ASSERT_TRUE(keyring->running()) << keyring->error();
  BusAddress session(address);
  auto store = SecretStore::file;
  for (int i = 0; i < 100 && store == SecretStore::file; ++i) {
    store = available_secret_store(time_limit);
    if (store == SecretStore::file) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(store, SecretStore::secret_service);
}

TEST_F(SecretStoreProbe, a_bus_that_never_answers_is_given_up_after_the_time_limit) {
  // A socket that takes connections into its backlog but never speaks.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string path = (folder / "silent").string();
  std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  BusAddress silent("unix:path=" + path);
  EXPECT_EQ(available_secret_store(300ms), SecretStore::file);
  ::close(listener);
}

}  // namespace
}  // namespace tavoro::platform

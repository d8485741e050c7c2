// Linux: a listener of another account is told by its user, whoever's process tree is asked.
#include "platform/port_holder.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/socket.h"
#include "tests/support/eventually.h"
#include "tests/support/test_children.h"

namespace tavoro::platform {
namespace {

TEST(LinuxPortHolder, a_listener_of_another_account_is_named_by_its_user) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "starting a program as another account needs root, setpriv and python3";
  }
  const auto port = free_loopback_port().value();
  // The tests' listening child, started through setpriv as the account "nobody".
  ProcessOptions options = testing::listening_child(port);
  options.arguments.insert(options.arguments.begin(),
                           {"--reuid=65534", "--regid=65534", "--clear-groups", options.program.string()});
  options.program = "/usr/bin/setpriv";
  auto other = spawn(options);
  ASSERT_TRUE(other) << other.error().text;
  PortHolding seen;
  const bool listening = testing::eventually([&] {
    const auto holding = loopback_port_holder(port, other->id());
    if (holding) seen = *holding;
    return holding && holding->holder != PortHolder::nobody;
  });
  (void)other->kill_group();
  (void)other->wait();
  ASSERT_TRUE(listening);
  // Even asked about its own process tree, another account's listener is never the tree's.
  EXPECT_EQ(seen.holder, PortHolder::someone_else);
  EXPECT_EQ(seen.who, "user id 65534");
}

}  // namespace
}  // namespace tavoro::platform

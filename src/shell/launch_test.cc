// The database-server check.
#include "shell/launch.h"

#include <gtest/gtest.h>

#include "platform/tcp.h"
#include "till_server/server_process.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;

// Three cases. An unresolvable host names the host and port, followed by a reason that depends on
// the system. A closed loopback port gives an exact refusal text. A listening port succeeds.
TEST(DatabaseServerCheck, names_the_host_or_the_last_address_tried) {
  const auto unresolvable = check_database_server("no-such-host.invalid", 5432, 500ms);
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_TRUE(unresolvable.error().text.starts_with("no-such-host.invalid:5432: ")) << unresolvable.error().text;

  auto closed = till_server::find_free_port();
  ASSERT_TRUE(closed.has_value());
  const auto refused = check_database_server("127.0.0.1", *closed, 500ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "127.0.0.1:" + std::to_string(*closed) + ": Connection refused");

  // Port 0 lets the system choose a free port, which port() then reports.
  auto listener = platform::TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  EXPECT_TRUE(check_database_server("127.0.0.1", listener->port(), 500ms).has_value());
}

}  // namespace
}  // namespace tavoro::shell

/*
 * Exercises the lock, the listener and the connection within one test process. Two opens of one
 * lock file refuse each other. One listener serves connections that carry bytes both ways. A read
 * gives up at the time limit. Connecting fails where no socket name exists. The listener never
 * blocks, so a helper polls it the way an event loop would after a readiness signal.
 */
#include "platform/instance.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::platform {
namespace {

using namespace std::chrono_literals;
using tavoro::testing::TempFolder;

// Takes the waiting connection, as an event loop would once told one is there.
std::optional<InstanceConnection> accept_within(InstanceListener& listener, std::chrono::milliseconds patience) {
  // Tries every 10 ms until `patience` runs out. The 1s given to accept is the accepted
  // connection's read and write limit, not a wait.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto connection = listener.accept(1s)) return connection;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::string read_some(InstanceConnection& connection) {
  char buffer[64];
  auto got = connection.read(buffer);
  return got ? std::string(buffer, *got) : "error: " + got.error().text;
}

// flock belongs to each open of the file, so a second try_take in this same process is refused
// like another process would be. Leaving the block destroys `first` and frees pos.lock again.
TEST(Instance, a_held_lock_is_refused_until_its_holder_lets_go_and_other_paths_are_other_locks) {
  TempFolder folder;
  {
    auto first = InstanceLock::try_take(folder / "pos.lock");
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(first->has_value());
    auto second = InstanceLock::try_take(folder / "pos.lock");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_FALSE(second->has_value());
    auto other = InstanceLock::try_take(folder / "other.lock");
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_TRUE(other->has_value());
  }
  auto again = InstanceLock::try_take(folder / "pos.lock");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->has_value());
}

TEST(Instance, a_connection_carries_bytes_both_ways_between_processes_of_this_user) {
  TempFolder folder;
  auto listener = InstanceListener::listen(folder / "pos.socket");
  ASSERT_TRUE(listener) << listener.error().text;
  // No one has connected yet, so the non-blocking accept returns nothing at once instead of
  // waiting.
  EXPECT_FALSE(listener->accept(1s).has_value());

  auto connected = InstanceConnection::connect(folder / "pos.socket", 5s);
  ASSERT_TRUE(connected) << connected.error().text;
  std::optional<InstanceConnection> client(std::move(*connected));
  auto server = accept_within(*listener, 5s);
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(server->peer_is_this_user());
  EXPECT_TRUE(client->peer_is_this_user());

  auto written = client->write("show\n");
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, 5u);
  EXPECT_EQ(read_some(*server), "show\n");
  ASSERT_TRUE(server->write("ok\n"));
  EXPECT_EQ(read_some(*client), "ok\n");

  // The listener keeps accepting after a hand-over.
  auto next = InstanceConnection::connect(folder / "pos.socket", 5s);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_TRUE(accept_within(*listener, 5s).has_value());

  client.reset();
  // Destroying the client closes its end, so the server's read returns 0 bytes and read_some gives
  // the empty string rather than an error.
  EXPECT_EQ(read_some(*server), "");  // the first client is gone
}

TEST(Instance, a_read_with_nothing_coming_gives_up_after_the_time_limit) {
  TempFolder folder;
  auto listener = InstanceListener::listen(folder / "pos.socket");
  ASSERT_TRUE(listener) << listener.error().text;
  auto client = InstanceConnection::connect(folder / "pos.socket", 200ms);
  ASSERT_TRUE(client) << client.error().text;
  auto server = accept_within(*listener, 5s);
  ASSERT_TRUE(server.has_value());
  char buffer[8];
  // The server stays open and sends nothing, so the 200 ms limit makes this read fail. A closed
  // peer would instead succeed with 0 bytes.
  EXPECT_FALSE(client->read(buffer));
}

TEST(Instance, connecting_where_nobody_listens_fails_with_the_system_message) {
  TempFolder folder;
  auto client = InstanceConnection::connect(folder / "pos.socket", 200ms);
  ASSERT_FALSE(client);
  EXPECT_FALSE(client.error().text.empty());

  // Nor is anybody listening once the listener is gone.
  { ASSERT_TRUE(InstanceListener::listen(folder / "pos.socket")); }
  EXPECT_FALSE(InstanceConnection::connect(folder / "pos.socket", 200ms));
}

}  // namespace
}  // namespace tavoro::platform

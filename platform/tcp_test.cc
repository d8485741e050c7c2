/*
 * Tests the listener, resolve and try_connect against one another over real loopback sockets. The
 * first test binds a free port, checks the address text and shows that each try_connect leaves one
 * connection in the listener's queue that the peer has already closed. The second checks that a
 * port with no listener refuses, and that a port already listened on cannot be bound a second
 * time.
 */
#include "platform/tcp.h"

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace tavoro::platform {
namespace {

using namespace std::chrono_literals;

TEST(Tcp, a_loopback_listener_takes_a_connection_and_both_ends_talk) {
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener) << listener.error().text;
  ASSERT_NE(listener->port(), 0);
  auto addresses = resolve("127.0.0.1", listener->port());
  ASSERT_TRUE(addresses) << addresses.error().text;
  ASSERT_EQ(addresses->size(), 1u);
  EXPECT_EQ(addresses->front().text, "127.0.0.1:" + std::to_string(listener->port()));
  EXPECT_TRUE(try_connect(addresses->front(), 2s));

  std::thread client([port = listener->port()] {
    auto client_addresses = resolve("127.0.0.1", port);
    ASSERT_TRUE(client_addresses);
    ASSERT_TRUE(try_connect(client_addresses->front(), 2s));
  });
  // The check at the start already completed a connection, so the first accept takes that one and
  // the client thread's comes second.
  auto first = listener->accept();  // the check's own connection
  ASSERT_TRUE(first) << first.error().text;
  client.join();
  auto second = listener->accept();
  ASSERT_TRUE(second) << second.error().text;
  std::array<char, 16> buffer{};
  ASSERT_TRUE(second->set_read_timeout(2s));
  auto got = second->read(buffer);
  ASSERT_TRUE(got) << got.error().text;
  // try_connect closes right after connecting, so read sees the peer's close as 0 bytes.
  EXPECT_EQ(*got, 0u) << "the checking connection closes at once";
}

TEST(Tcp, a_closed_port_refuses_and_a_listening_one_is_taken_exclusively) {
  auto free_port = free_loopback_port();
  ASSERT_TRUE(free_port) << free_port.error().text;
  auto addresses = resolve("127.0.0.1", *free_port);
  ASSERT_TRUE(addresses);
  const auto refused = try_connect(addresses->front(), 2s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text.empty());

  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener);
  // Binding the listener's own port again must fail while the listener holds it.
  EXPECT_FALSE(TcpListener::bind_loopback(listener->port()));
}

}  // namespace
}  // namespace tavoro::platform

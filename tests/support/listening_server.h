// A stand-in till server that listens on the till port, in a Backend of its own, for the tests
// that need the window sent to the till: the shell does that only for a port whose listener
// is proven to be the server's (platform/port_holder.h). Header-only; test threads only.
#pragma once

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "platform/port_holder.h"
#include "platform/tcp.h"
#include "tests/support/eventually.h"
#include "tests/support/test_children.h"
#include "till_server/backend.h"

namespace tavoro::testing {

// Whether this system reports which process holds a listening socket. Windows does; wine
// reports process 0 for every listener, which the shell does not hold against the till server,
// so there another program's listener cannot be told from the till server's and the tests of
// that refusal are skipped (only real Windows can run them).
inline bool listener_owners_reported() {
  auto listener = platform::TcpListener::bind_loopback(0);
  if (!listener) return false;
  // Judged against a process id no process has, this program's listener is someone else's only
  // where the system says who owns it.
  constexpr int no_process = 0x7ffffff0;
  const auto holding = platform::loopback_port_holder(listener->port(), no_process);
  return holding && holding->holder == platform::PortHolder::someone_else;
}

inline constexpr const char* listener_owners_unreported =
    "this system does not report which process holds a listening socket (wine reports process 0)";

// The Backend, once its server listens on 127.0.0.1:{port}; nothing when it cannot be started.
// Destroying the Backend ends the server with its job.
inline std::shared_ptr<till_server::Backend> listening_backend(std::uint16_t port) {
  auto job = till_server::create_job();
  EXPECT_TRUE(job) << job.error().text;
  if (!job) return nullptr;
  auto backend = std::make_shared<till_server::Backend>(std::move(*job));
  auto options = listening_child(port);
  options.job = &backend->job();
  auto server = platform::spawn(options);
  EXPECT_TRUE(server) << server.error().text;
  if (!server) return nullptr;
  const int id = server->id();
  backend->store(std::move(*server));
  const bool listening = eventually([&] {
    const auto holding = platform::loopback_port_holder(port, id);
    return holding && holding->holder == platform::PortHolder::process_tree;
  });
  EXPECT_TRUE(listening) << "the stand-in till server does not listen on " << port;
  return listening ? backend : nullptr;
}

}  // namespace tavoro::testing

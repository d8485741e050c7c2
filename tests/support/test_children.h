// Children for the tests that need a process to stand in for the till server: one that
// sleeps half a minute, one that ends at once and one that listens on a loopback port for half
// a minute. Linux runs the system's sleep, true and python3; Windows runs stand_in_python,
// which each such test copies beside its program.
// test_children_{system}.cc. Any thread.
#pragma once

#include <cstdint>

#include "platform/process.h"

namespace tavoro::testing {

platform::ProcessOptions sleeping_child();
platform::ProcessOptions ending_child();
// Listens on 127.0.0.1:{port}; the caller waits until the port is held (platform/port_holder.h).
platform::ProcessOptions listening_child(std::uint16_t port);

}  // namespace tavoro::testing

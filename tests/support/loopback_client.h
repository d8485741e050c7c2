// A loopback TCP client for the tests of the shell's listeners. Linux in
// loopback_client_linux.cc, Windows (Winsock) in loopback_client_win.cc. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavoro::testing {

// Connects to 127.0.0.1:port, sends the pieces (pausing after each), half-closes unless asked
// to stay silent, and returns everything the listener answered until it closed;
// "<no connection>" when nothing listens.
std::string exchange_on_loopback(std::uint16_t port, const std::vector<std::string>& pieces, bool half_close,
                                 std::chrono::milliseconds pause);

}  // namespace tavoro::testing

// Windows: a blocking Winsock socket.
#include "tests/support/loopback_client.h"

#include <winsock2.h>

#include <mutex>
#include <thread>

namespace tavoro::testing {

std::string exchange_on_loopback(std::uint16_t port, const std::vector<std::string>& pieces, bool half_close,
                                 std::chrono::milliseconds pause) {
  // Winsock needs WSAStartup before any socket call; call_once runs it a single time per process
  // even when several threads call this.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // An INVALID_SOCKET from socket() also lands here, because connect fails on it.
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(socket);
    return "<no connection>";
  }
  for (const auto& piece : pieces) {
    ::send(socket, piece.data(), static_cast<int>(piece.size()), 0);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  // SD_SEND is the Winsock counterpart of SHUT_WR: the listener sees end-of-stream while reading
  // still works.
  if (half_close) ::shutdown(socket, SD_SEND);
  std::string answer;
  char buffer[256];
  // recv returns 0 when the listener closes and SOCKET_ERROR (-1) on failure; both end the loop.
  for (int got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  ::closesocket(socket);
  return answer;
}

}  // namespace tavoro::testing

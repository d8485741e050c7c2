// Windows: Winsock.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win_support.h"

namespace tavoro::platform {

Result<std::uint16_t> free_loopback_port() {
  // Winsock must be ready before any socket call; its failure is reported under the same step as a
  // failed socket.
  if (auto ready = win::winsock_ready(); !ready) return fail("could not open a socket: " + ready.error().text);
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
  const SOCKET handle = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) return win::fail_code("could not open a socket", ::WSAGetLastError());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(handle, 1) != 0) {
    // The code is read before closesocket, which may replace it.
    const int error = ::WSAGetLastError();
    ::closesocket(handle);
    return win::fail_code("could not listen on 127.0.0.1", static_cast<unsigned long>(error));
  }
  // getsockname takes an int length here, unlike socklen_t on Linux.
  int length = sizeof address;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(handle);
    return win::fail_code("could not read the listener's port", static_cast<unsigned long>(error));
  }
  ::closesocket(handle);
  // Converted from network byte order, as on Linux.
  return ntohs(address.sin_port);
}

}  // namespace tavoro::platform

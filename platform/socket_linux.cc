// Linux: BSD sockets.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavoro::platform {

Result<std::uint16_t> free_loopback_port() {
  // SOCK_CLOEXEC keeps the probe socket out of programs started meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno("could not open a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back by getsockname below.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    return fail_errno("could not listen on 127.0.0.1", error);
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_errno("could not read the listener's port", error);
  }
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(address.sin_port);
}

}  // namespace tavoro::platform

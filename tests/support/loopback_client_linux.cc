// Linux: a blocking BSD socket.
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tavoro::testing {

std::string exchange_on_loopback(std::uint16_t port, const std::vector<std::string>& pieces, bool half_close,
                                 std::chrono::milliseconds pause) {
  // SOCK_CLOEXEC keeps the socket out of programs the tests spawn; a failed socket() also ends in
  // "<no connection>" because connect then fails.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "<no connection>";
  }
  for (const auto& piece : pieces) {
    // MSG_NOSIGNAL makes a send to a listener that already closed fail instead of raising SIGPIPE;
    // results and short sends are ignored.
    send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  // Sends end-of-stream so the listener sees the request finished, while this side can still read.
  if (half_close) shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[256];
  // Stops when recv returns 0 (the listener closed) or -1 (an error).
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return answer;
}

}  // namespace tavoro::testing

// Linux: BSD sockets, getaddrinfo, non-blocking connect with poll for the time-out.
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavoro::platform {

// Releases this stream's own socket before taking the other's handle, and leaves the other closed
// so its destructor closes nothing; assigning a stream to itself changes nothing.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    m_socket = std::exchange(other.m_socket, closed);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  // Resetting to closed lets close run twice, or the destructor run after it, while the descriptor
  // is closed only once.
  if (m_socket != closed) ::close(static_cast<int>(m_socket));
  m_socket = closed;
}

Status TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval value{};
  // SO_RCVTIMEO takes a timeval, so the milliseconds are split: 2500 ms gives tv_sec 2 and tv_usec
  // 500000; 0 ms sets no limit.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(static_cast<int>(m_socket), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
    return fail(system_message(errno));
  return {};
}

Result<std::size_t> TcpStream::read(std::span<char> buffer) {
  for (;;) {
    // An interrupting signal retries the call; any other failure becomes the system's message,
    // including the EAGAIN that recv gives once the read time-out passes; 0 is the peer's close.
    const ssize_t got = ::recv(static_cast<int>(m_socket), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return fail(system_message(errno));
  }
}

Status TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process; a partial send only advances the view, and the loop sends the rest.
    const ssize_t sent = ::send(static_cast<int>(m_socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(system_message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps programs started by exec from inheriting the listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_message(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is saved before close, which may change it, so the message names the bind or listen
  // failure; 16 is the queue of connections not yet accepted.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(system_message(error));
  }
  socklen_t length = sizeof address;
  // When port 0 was asked, only getsockname tells which port the system chose; ntohs turns it from
  // network order.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(system_message(error));
  }
  return TcpListener(fd, ntohs(address.sin_port));
}

TcpListener::~TcpListener() {
  if (m_socket != closed) ::close(static_cast<int>(m_socket));
}

Result<TcpStream> TcpListener::accept() {
  for (;;) {
    // The accepted descriptor also gets SOCK_CLOEXEC; the peer's address is not asked for.
    const int fd = ::accept4(static_cast<int>(m_socket), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(fd);
    if (errno == EINTR) continue;
    return fail(system_message(errno));
  }
}

Result<std::vector<ResolvedAddress>> resolve(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  // AF_UNSPEC asks for IPv4 and IPv6 answers alike; SOCK_STREAM keeps one entry per address
  // instead of one per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  // EAI_SYSTEM puts the real cause in errno; other codes have their own text from gai_strerror.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? system_message(errno) : gai_strerror(rc));
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    ResolvedAddress address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      address.text = std::string(text) + ":" + port_text;
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      address.text = "[" + std::string(text) + "]:" + port_text;
    } else {
      continue;
    }
    // The whole socket address, ai_addrlen bytes, is copied so try_connect can use it after
    // freeaddrinfo releases the list.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->ai_addr);
    address.raw.assign(bytes, bytes + entry->ai_addrlen);
    addresses.push_back(std::move(address));
  }
  ::freeaddrinfo(found);
  return addresses;
}

Status try_connect(const ResolvedAddress& address, std::chrono::milliseconds timeout) {
  const auto* socket_address = reinterpret_cast<const sockaddr*>(address.raw.data());
  // The socket takes the address's own family and is non-blocking, so connect returns at once with
  // EINPROGRESS and poll bounds the wait.
  const int fd = ::socket(socket_address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(system_message(errno));
  int error = 0;
  // A connect that succeeds at once leaves error at 0.
  if (::connect(fd, socket_address, static_cast<socklen_t>(address.raw.size())) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
      int ready;
      do {
        // Waiting for the socket to become writable; an interrupted poll is started again.
        ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
      } while (ready < 0 && errno == EINTR);
      // Nothing ready within the time-out becomes ETIMEDOUT; a writable socket may still have
      // failed, so SO_ERROR gives the outcome, 0 when connected or a code such as ECONNREFUSED.
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  ::close(fd);
  // The socket is closed on every path before this; only whether a connection could be made is
  // reported.
  if (error != 0) return fail(system_message(error));
  return {};
}

}  // namespace tavoro::platform

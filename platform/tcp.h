// TCP for the shell's own needs: the loopback control listener and its connections, and the
// check that a database server accepts connections. Linux backend in tcp_linux.cc.
// Any thread; a listener or stream belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavoro::platform {

class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept : m_socket(std::exchange(other.m_socket, closed)) {}
  TcpStream& operator=(TcpStream&& other) noexcept;
  ~TcpStream();

  Status set_read_timeout(std::chrono::milliseconds timeout);
  // Bytes read; 0 when the peer closed. A time-out is an error.
  Result<std::size_t> read(std::span<char> buffer);
  Status write_all(std::string_view bytes);
  void close();

 private:
  friend class TcpListener;
  static constexpr std::intptr_t closed = -1;
  explicit TcpStream(std::intptr_t socket) : m_socket(socket) {}
  std::intptr_t m_socket = closed;  // the system's handle
};

class TcpListener {
 public:
  // Binds 127.0.0.1 at the port (0: any free port) and listens.
  static Result<TcpListener> bind_loopback(std::uint16_t port);

  TcpListener(TcpListener&& other) noexcept : m_socket(std::exchange(other.m_socket, closed)), m_port(other.m_port) {}
  TcpListener& operator=(TcpListener&&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return m_port; }
  Result<TcpStream> accept();

 private:
  static constexpr std::intptr_t closed = -1;
  TcpListener(std::intptr_t socket, std::uint16_t port) : m_socket(socket), m_port(port) {}
  std::intptr_t m_socket = closed;  // the system's handle
  std::uint16_t m_port = 0;
};

struct ResolvedAddress {
  std::string text;               // "10.0.0.5:5432" or "[::1]:5432", as the system displays it
  std::vector<std::uint8_t> raw;  // the socket address
};

// Every address the host name resolves to, in the resolver's order. Error: the resolver's
// message.
Result<std::vector<ResolvedAddress>> resolve(std::string_view host, std::uint16_t port);

// Opens a TCP connection to the address within the time-out and closes it at once.
// Error: the system's message ("Connection refused", "Connection timed out").
Status try_connect(const ResolvedAddress& address, std::chrono::milliseconds timeout);

}  // namespace tavoro::platform

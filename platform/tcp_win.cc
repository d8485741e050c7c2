// Windows: Winsock, GetAddrInfoW, non-blocking connect with select for the time-out, WSAPoll
// for the read time-out.
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win_support.h"

namespace tavoro::platform {
namespace {

SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// The default argument is evaluated at each call, so fail_socket() reports the calling thread's
// last Winsock error; a passed code is reported instead, as for a saved error or WSAETIMEDOUT.
std::unexpected<Error> fail_socket(int code = ::WSAGetLastError()) {
  return fail(win::system_message(static_cast<unsigned long>(code)));
}

// A TCP socket that child processes do not inherit.
Result<SOCKET> open_socket(int family) {
  // Winsock must be started before any socket is made; winsock_ready does it once for the process.
  if (auto ready = win::winsock_ready(); !ready) return std::unexpected(ready.error());
  const SOCKET handle = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) return fail_socket();
  return handle;
}

}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    m_socket = std::exchange(other.m_socket, closed);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (m_socket != closed) ::closesocket(as_socket(m_socket));
  m_socket = closed;
}

Status TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  // Winsock takes SO_RCVTIMEO as a DWORD of milliseconds rather than a timeval; 0 sets no limit.
  const DWORD value = static_cast<DWORD>(timeout.count());
  if (::setsockopt(as_socket(m_socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) !=
      0) {
    return fail_socket();
  }
  return {};
}

Result<std::size_t> TcpStream::read(std::span<char> buffer) {
  // The read time-out is waited for here as well: wine keeps SO_RCVTIMEO but its blocking
  // recv waits for good.
  DWORD timeout = 0;
  int size = sizeof timeout;
  // The time-out is read back from the socket, so the wait follows whatever set_read_timeout
  // stored; when the query fails or the value is 0, recv blocks without this wait.
  if (::getsockopt(as_socket(m_socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &size) == 0 &&
      timeout > 0) {
    WSAPOLLFD waiting{as_socket(m_socket), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&waiting, 1, static_cast<INT>(timeout));
    // No readiness within the time-out becomes WSAETIMEDOUT; a readable socket, including one
    // whose peer closed, lets recv below return at once.
    if (ready == 0) return fail_socket(WSAETIMEDOUT);
    if (ready == SOCKET_ERROR) return fail_socket();
  }
  // recv takes an int length, so a larger buffer is offered only 1 << 30 bytes (1073741824); read
  // may return fewer bytes than asked in any case.
  const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
  const int got = ::recv(as_socket(m_socket), buffer.data(), length, 0);
  if (got == SOCKET_ERROR) return fail_socket();
  return static_cast<std::size_t>(got);
}

Status TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Each send is capped the same way; a partial send only advances the view and the loop sends
    // the rest.
    const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    const int sent = ::send(as_socket(m_socket), bytes.data(), length, 0);
    if (sent == SOCKET_ERROR) return fail_socket();
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
  // The listener is IPv4 only, on 127.0.0.1.
  auto handle = open_socket(AF_INET);
  if (!handle) return std::unexpected(handle.error());
  // No other socket may bind the same address and port while this one listens (Windows lets
  // a socket with SO_REUSEADDR take over a port otherwise).
  const BOOL exclusive = TRUE;
  ::setsockopt(*handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The error is saved before closesocket, which may change the last error.
  if (::bind(*handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(*handle, 16) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(*handle);
    return fail_socket(error);
  }
  int length = sizeof address;
  // When port 0 was asked, getsockname gives the port the system chose.
  if (::getsockname(*handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(*handle);
    return fail_socket(error);
  }
  return TcpListener(static_cast<std::intptr_t>(*handle), ntohs(address.sin_port));
}

TcpListener::~TcpListener() {
  if (m_socket != closed) ::closesocket(as_socket(m_socket));
}

Result<TcpStream> TcpListener::accept() {
  // Clearing HANDLE_FLAG_INHERIT on the accepted socket keeps child processes from inheriting the
  // connection.
  const SOCKET accepted = ::accept(as_socket(m_socket), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return fail_socket();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  return TcpStream(static_cast<std::intptr_t>(accepted));
}

Result<std::vector<ResolvedAddress>> resolve(std::string_view host, std::uint16_t port) {
  // GetAddrInfoW needs Winsock started.
  if (auto ready = win::winsock_ready(); !ready) return std::unexpected(ready.error());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  const std::wstring host_text = win::to_wide(host);
  const std::wstring port_text = std::to_wstring(port);
  // GetAddrInfoW returns its error code directly, so it is passed to fail_socket rather than read
  // from the last error.
  const int rc = ::GetAddrInfoW(host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return fail_socket(rc);
  std::vector<ResolvedAddress> addresses;
  for (const ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
    wchar_t text[INET6_ADDRSTRLEN] = {};
    ResolvedAddress address;
    if (entry->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(entry->ai_addr);
      ::InetNtopW(AF_INET, &in->sin_addr, text, INET6_ADDRSTRLEN);
      address.text = win::to_utf8(text) + ":" + std::to_string(port);
    } else if (entry->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(entry->ai_addr);
      ::InetNtopW(AF_INET6, &in6->sin6_addr, text, INET6_ADDRSTRLEN);
      address.text = "[" + win::to_utf8(text) + "]:" + std::to_string(port);
    } else {
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->ai_addr);
    // The socket address is copied so it outlives FreeAddrInfoW.
    address.raw.assign(bytes, bytes + entry->ai_addrlen);
    addresses.push_back(std::move(address));
  }
  ::FreeAddrInfoW(found);
  return addresses;
}

Status try_connect(const ResolvedAddress& address, std::chrono::milliseconds timeout) {
  const auto* socket_address = reinterpret_cast<const sockaddr*>(address.raw.data());
  // open_socket uses the address's family and starts Winsock if needed.
  auto handle = open_socket(socket_address->sa_family);
  if (!handle) return std::unexpected(handle.error());
  u_long non_blocking = 1;
  int error = 0;
  // FIONBIO makes connect return WSAEWOULDBLOCK instead of waiting; if it cannot be set, that
  // failure is the reported error.
  if (::ioctlsocket(*handle, FIONBIO, &non_blocking) != 0) {
    error = ::WSAGetLastError();
  } else if (::connect(*handle, socket_address, static_cast<int>(address.raw.size())) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      // select rather than WSAPoll: older Windows 10 releases never report a refused
      // connection to WSAPoll. A failed attempt shows in the exception set.
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(*handle, &writable);
      FD_SET(*handle, &failed);
      // Milliseconds split into seconds and microseconds: 1500 ms gives {1, 500000}.
      timeval limit{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
      // Winsock ignores select's first argument; a socket in either set counts as ready, and
      // SO_ERROR then tells success (0) from a failure such as WSAECONNREFUSED.
      const int ready = ::select(0, nullptr, &writable, &failed, &limit);
      if (ready == 0) {
        error = WSAETIMEDOUT;
      } else if (ready == SOCKET_ERROR) {
        error = ::WSAGetLastError();
      } else {
        int length = sizeof error;
        if (::getsockopt(*handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
          error = ::WSAGetLastError();
        }
      }
    }
  }
  ::closesocket(*handle);
  // The socket is closed on every path before this; only the outcome of the attempt is kept.
  if (error != 0) return fail_socket(error);
  return {};
}

}  // namespace tavoro::platform

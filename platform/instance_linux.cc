// Linux: flock on the lock file and a Unix stream socket bound under umask 077. Every
// descriptor is close-on-exec: a till server started later must not inherit the slot.
#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tavoro::platform {
namespace {

// sun_path must hold the path and its terminating zero. On Linux it is 108 bytes, so a 107-byte
// path fits and a 108-byte one is refused.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("the instance socket path is too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Splits the limit for timeval: 1500 ms becomes 1 s and 500000 µs. A zero limit means no time
// limit, so reads and writes block.
void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Status check_instance_socket_path(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  return {};
}

// A lock file that is created gets mode 0600. LOCK_NB turns a lock held through another open into
// EWOULDBLOCK, reported as an empty optional, not an error. The lock lasts exactly as long as the
// descriptor stays open.
Result<std::optional<InstanceLock>> InstanceLock::try_take(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno("could not open " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return fail_errno("could not lock " + path.string(), error);
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
  if (m_handle != closed) ::close(static_cast<int>(m_handle));
}

InstanceConnection::InstanceConnection(std::intptr_t handle, std::chrono::milliseconds limit) : m_handle(handle) {
  set_timeouts(static_cast<int>(handle), limit);
}

Result<InstanceConnection> InstanceConnection::connect(const std::filesystem::path& socket_path,
                                                       std::chrono::milliseconds limit) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_message(errno));
  // The connection is built before ::connect so that its destructor closes the descriptor when the
  // connect fails.
  InstanceConnection connection(fd, limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(system_message(errno));
  }
  return connection;
}

InstanceConnection::~InstanceConnection() {
  if (m_handle != closed) ::close(static_cast<int>(m_handle));
}

// An X window manager decides about focus by the request's time stamp, not by who asks.
void InstanceConnection::let_peer_come_to_the_front() const {}

// SO_PEERCRED gives the peer's credentials from when the connection was made. They are compared
// with this process's real user id. A failed getsockopt counts as another user.
bool InstanceConnection::peer_is_this_user() const {
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  return ::getsockopt(static_cast<int>(m_handle), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 &&
         peer.uid == ::getuid();
}

// A single read may return fewer bytes than the buffer holds. When the limit passes with nothing
// to read, it fails instead.
Result<std::size_t> InstanceConnection::read(std::span<char> buffer) {
  const ssize_t got = ::read(static_cast<int>(m_handle), buffer.data(), buffer.size());
  if (got < 0) return fail(system_message(errno));
  return static_cast<std::size_t>(got);
}

Result<std::size_t> InstanceConnection::write(std::string_view bytes) {
  const ssize_t written = ::write(static_cast<int>(m_handle), bytes.data(), bytes.size());
  if (written < 0) return fail(system_message(errno));
  return static_cast<std::size_t>(written);
}

// The path is checked before anything is unlinked, so a path that is too long removes nothing.
Result<InstanceListener> InstanceListener::listen(const std::filesystem::path& socket_path) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  ::unlink(socket_path.c_str());  // left by an instance that was killed
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail_errno("could not open the instance socket");
  // The socket file is owner-only from the moment it exists.
  const mode_t old_mask = ::umask(0077);
  // errno is saved right after bind, so the restored mask and the listen call cannot change which
  // error is reported.
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    const int error = bound != 0 ? bind_error : errno;
    ::close(fd);
    return fail_errno("could not listen on " + socket_path.string(), error);
  }
  return InstanceListener(fd, socket_path);
}

// A moved-from listener holds `closed` and returns here, so it never removes the name that the
// object it moved into still serves.
InstanceListener::~InstanceListener() {
  if (m_handle == closed) return;
  ::close(static_cast<int>(m_handle));
  // The holder still has the lock, so no newer instance owns this name yet.
  ::unlink(m_path.c_str());
}

std::intptr_t InstanceListener::native_handle() const { return m_handle; }

std::optional<InstanceConnection> InstanceListener::accept(std::chrono::milliseconds limit) {
  // The listening socket is non-blocking, so with nothing waiting accept4 fails at once. Any
  // failure gives nothing. On Linux the accepted socket does not inherit O_NONBLOCK, so its reads
  // wait up to `limit`.
  const int fd = ::accept4(static_cast<int>(m_handle), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return InstanceConnection(fd, limit);
}

}  // namespace tavoro::platform

// The operating system's side of the single-instance slot: an owner-only lock that the first
// process holds for its whole life, a local stream socket on which it accepts hand-overs, and
// the connection a later start makes to it. What is said over the connection belongs to the
// caller. Backends: instance_linux.cc (a lock file and a Unix socket at the given paths) and
// instance_win.cc (a named mutex and a named pipe whose names are derived from those paths).
// Any thread; one object is used by one thread at a time, and on Windows the lock belongs to
// the thread that took it (take it on the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tavoro::platform {

// Error "the instance socket path is too long: {path}" when the system cannot address a
// socket by this path (never on Windows, where the pipe is named by a digest of the path).
Status check_instance_socket_path(const std::filesystem::path& path);

// The lock file, held until the object is destroyed (or the process ends in any way).
class InstanceLock {
 public:
  // Opens (owner-only when created) and locks the file without waiting. Nothing when another
  // process holds it. Errors: "could not open {path}: {message}", "could not lock {path}: {message}".
  static Result<std::optional<InstanceLock>> try_take(const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept : m_handle(std::exchange(other.m_handle, closed)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  static constexpr std::intptr_t closed = -1;
  explicit InstanceLock(std::intptr_t handle) : m_handle(handle) {}
  std::intptr_t m_handle = closed;
};

// One connection on the instance socket. Reads and writes give up after the time limit.
class InstanceConnection {
 public:
  // Error: the system's message.
  static Result<InstanceConnection> connect(const std::filesystem::path& socket_path, std::chrono::milliseconds limit);

  InstanceConnection(InstanceConnection&& other) noexcept : m_handle(std::exchange(other.m_handle, closed)) {}
  InstanceConnection& operator=(InstanceConnection&&) = delete;
  ~InstanceConnection();

  // Whether the process at the other end runs as this process's user.
  bool peer_is_this_user() const;
  // Lets the process at the other end bring its window to the front, which Windows allows only
  // to a process the one in the foreground (this one, just started by the user) grants it to.
  // Nothing to do on Linux.
  void let_peer_come_to_the_front() const;
  // One read: the bytes read, 0 when the peer closed. Error: the system's message.
  Result<std::size_t> read(std::span<char> buffer);
  // One write: the bytes written. Error: the system's message.
  Result<std::size_t> write(std::string_view bytes);

 private:
  friend class InstanceListener;
  static constexpr std::intptr_t closed = -1;
  InstanceConnection(std::intptr_t handle, std::chrono::milliseconds limit);
  std::intptr_t m_handle = closed;
};

// The holder's socket: owner-only from its creation, non-blocking, not inherited by children.
// Destroying it closes it and removes the socket's name.
class InstanceListener {
 public:
  // Replaces a socket of that name left by a process that was killed. Errors: "could not open
  // the instance socket: {message}", "could not listen on {path}: {message}".
  static Result<InstanceListener> listen(const std::filesystem::path& socket_path);

  InstanceListener(InstanceListener&& other) noexcept
      : m_handle(std::exchange(other.m_handle, closed)), m_path(std::move(other.m_path)) {}
  InstanceListener& operator=(InstanceListener&&) = delete;
  ~InstanceListener();

  // The handle an event loop watches for a waiting connection: the socket (readable) on
  // Linux, an event (signalled) on Windows.
  std::intptr_t native_handle() const;

  // Takes one waiting connection without waiting; nothing when none is there.
  std::optional<InstanceConnection> accept(std::chrono::milliseconds limit);

 private:
  static constexpr std::intptr_t closed = -1;
  InstanceListener(std::intptr_t handle, std::filesystem::path path) : m_handle(handle), m_path(std::move(path)) {}
  std::intptr_t m_handle = closed;
  std::filesystem::path m_path;
};

}  // namespace tavoro::platform

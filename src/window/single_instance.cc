// The single-instance slot on a lock file and a Unix stream socket.
#include "window/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/app_config.h"
#include "platform/paths.h"

namespace tavoro::window {
namespace {

constexpr char hand_over_request[] = "show\n";
constexpr char hand_over_answer[] = "ok\n";

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("the instance socket path is too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One attempt at telling the running instance to show itself.
bool try_hand_over(const sockaddr_un& address, std::chrono::milliseconds limit) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeouts(fd, limit);
  bool heard = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, hand_over_request, sizeof hand_over_request - 1) == static_cast<ssize_t>(sizeof hand_over_request - 1)) {
    char answer[sizeof hand_over_answer] = {};
    heard = read(fd, answer, sizeof answer - 1) == static_cast<ssize_t>(sizeof hand_over_answer - 1) &&
            std::strcmp(answer, hand_over_answer) == 0;
  }
  close(fd);
  return heard;
}

}  // namespace

struct InstanceClaim {
  static InstanceSlot make(int lock_fd, int listen_fd, std::filesystem::path path) {
    return InstanceSlot(lock_fd, listen_fd, std::move(path));
  }
};

InstanceSlot::InstanceSlot(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

InstanceSlot::InstanceSlot(InstanceSlot&& other) noexcept
    : m_lock_fd(std::exchange(other.m_lock_fd, -1)),
      m_listen_fd(std::exchange(other.m_listen_fd, -1)),
      m_socket_path(std::move(other.m_socket_path)) {}

InstanceSlot::~InstanceSlot() {
  if (m_listen_fd >= 0) {
    close(m_listen_fd);
    // Still holding the lock, so no newer instance owns this path yet.
    unlink(m_socket_path.c_str());
  }
  if (m_lock_fd >= 0) close(m_lock_fd);
}

bool InstanceSlot::accept_hand_over() {
  const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  set_timeouts(fd, std::chrono::seconds(1));
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  bool accepted = false;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 && peer.uid == getuid()) {
    char request[sizeof hand_over_request] = {};
    if (read(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof hand_over_request - 1) &&
        std::strcmp(request, hand_over_request) == 0) {
      accepted = write(fd, hand_over_answer, sizeof hand_over_answer - 1) ==
                 static_cast<ssize_t>(sizeof hand_over_answer - 1);
    }
  }
  close(fd);
  return accepted;
}

Result<std::variant<InstanceSlot, HandedOver>> claim_instance(const std::filesystem::path& folder,
                                                               std::string_view name,
                                                               std::chrono::milliseconds patience) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) return fail_code("could not create " + folder.string(), code);
  const auto lock_path = folder / (std::string(name) + ".lock");
  const auto socket_path = folder / (std::string(name) + ".socket");
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());

  // Close-on-exec everywhere: a till server started later must not inherit the slot.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail_errno("could not open " + lock_path.string());
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(lock_fd);
    if (error != EWOULDBLOCK) return fail_errno("could not lock " + lock_path.string(), error);
    // The running instance may still be between taking the lock and listening.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!try_hand_over(*address, std::min(patience, std::chrono::milliseconds(2000)))) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("another instance holds " + lock_path.string() + " but did not answer");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return HandedOver{};
  }

  unlink(socket_path.c_str());  // left by an instance that was killed
  const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    const int error = errno;
    close(lock_fd);
    return fail_errno("could not open the instance socket", error);
  }
  const mode_t old_mask = umask(0077);
  const int bound = bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0 || listen(listen_fd, 8) != 0) {
    const int error = bound != 0 ? bind_error : errno;
    close(listen_fd);
    close(lock_fd);
    return fail_errno("could not listen on " + socket_path.string(), error);
  }
  return InstanceClaim::make(lock_fd, listen_fd, socket_path);
}

Result<std::filesystem::path> instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  auto root = platform::user_data_root();
  if (!root) return std::unexpected(root.error());
  return *root / std::string(config::identifier);
}

}  // namespace tavoro::window

// The single-instance slot on a lock file and a Unix stream socket.
#include "window/single_instance.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "config/app_config.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace tavoro::window {
namespace {

constexpr std::string_view hand_over_request = "show\n";
constexpr std::string_view hand_over_answer = "ok\n";

// Exactly the expected bytes in one read, as the peer sends them in one write.
bool heard_exactly(platform::InstanceConnection& connection, std::string_view expected) {
  char received[8] = {};
  const auto got = connection.read(std::span<char>(received, expected.size()));
  return got && *got == expected.size() && std::string_view(received, *got) == expected;
}

bool said(platform::InstanceConnection& connection, std::string_view bytes) {
  const auto written = connection.write(bytes);
  return written && *written == bytes.size();
}

// One attempt at telling the running instance to show itself.
bool try_hand_over(const std::filesystem::path& socket_path, std::chrono::milliseconds limit) {
  auto connection = platform::InstanceConnection::connect(socket_path, limit);
  if (!connection) return false;
  // Before the request: the running instance raises its window as soon as it hears it.
  connection->let_peer_come_to_the_front();
  return said(*connection, hand_over_request) && heard_exactly(*connection, hand_over_answer);
}

}  // namespace

struct InstanceClaim {
  static InstanceSlot make(platform::InstanceLock lock, platform::InstanceListener listener) {
    return InstanceSlot(std::move(lock), std::move(listener));
  }
};

bool InstanceSlot::accept_hand_over() {
  auto connection = m_listener.accept(std::chrono::seconds(1));
  return connection && connection->peer_is_this_user() && heard_exactly(*connection, hand_over_request) &&
         said(*connection, hand_over_answer);
}

Result<std::variant<InstanceSlot, HandedOver>> claim_instance(const std::filesystem::path& folder,
                                                              std::string_view name,
                                                              std::chrono::milliseconds patience) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) return fail_code("could not create " + folder.string(), code);
  const auto lock_path = folder / (std::string(name) + ".lock");
  const auto socket_path = folder / (std::string(name) + ".socket");
  if (auto usable = platform::check_instance_socket_path(socket_path); !usable) {
    return std::unexpected(usable.error());
  }

  auto lock = platform::InstanceLock::try_take(lock_path);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    // The running instance may still be between taking the lock and listening.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!try_hand_over(socket_path, std::min(patience, std::chrono::milliseconds(2000)))) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("another instance holds " + lock_path.string() + " but did not answer");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return HandedOver{};
  }

  auto listener = platform::InstanceListener::listen(socket_path);
  if (!listener) return std::unexpected(listener.error());
  return InstanceClaim::make(std::move(**lock), std::move(*listener));
}

Result<std::filesystem::path> instance_folder() {
  // Windows has no XDG_RUNTIME_DIR of its own: one passed on from elsewhere (wine passes
  // Linux's) must not move the slot away from the data folder, where the installer looks.
#ifndef _WIN32
  if (const auto runtime = platform::environment_variable("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    return std::filesystem::path(*runtime);
  }
#endif
  auto root = platform::user_data_root();
  if (!root) return std::unexpected(root.error());
  return *root / std::string(config::identifier);
}

}  // namespace tavoro::window

// The single-instance slot: a lock file and a Unix socket per instance name, owner-only,
// in $XDG_RUNTIME_DIR (or the data folder when that is not set). The first process
// holds the lock for its whole life and listens; a later start connects, asks it to show
// its window and ends. Works without any session bus.
// Threads: claim on the main thread before anything else; the slot's methods on the thread
// that owns it (the event loop watches listen_fd()).
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "platform/instance.h"

namespace tavoro::window {

class InstanceSlot {
 public:
  InstanceSlot(InstanceSlot&& other) noexcept = default;
  InstanceSlot& operator=(InstanceSlot&&) = delete;

  // The socket the running instance accepts hand-overs on (non-blocking, close-on-exec).
  int listen_fd() const { return static_cast<int>(m_listener.native_handle()); }

  // Accepts one waiting connection; true when it was a hand-over from a process of this
  // user (which is then told it was heard).
  bool accept_hand_over();

 private:
  friend struct InstanceClaim;
  InstanceSlot(platform::InstanceLock lock, platform::InstanceListener listener)
      : m_lock(std::move(lock)), m_listener(std::move(listener)) {}

  // In this order, so that the socket is gone before the lock is let go.
  platform::InstanceLock m_lock;
  platform::InstanceListener m_listener;
};

struct HandedOver {};

// Claims the slot named `name` in `folder` (created owner-only when missing). When another
// process holds it, hands over to that process (waiting at most `patience` for it to
// listen) and answers HandedOver.
Result<std::variant<InstanceSlot, HandedOver>> claim_instance(
    const std::filesystem::path& folder, std::string_view name,
    std::chrono::milliseconds patience = std::chrono::seconds(5));

// On Linux $XDG_RUNTIME_DIR when it names an absolute folder; otherwise, and always on
// Windows, the data folder (the per-user data root joined with the application identifier).
Result<std::filesystem::path> instance_folder();

}  // namespace tavoro::window

// The single-instance slot on Windows: a named mutex and a named pipe under the given folder's
// names, the pipe's event standing in for the event loop.
#include "window/single_instance.h"

#include <windows.h>

#include <chrono>
#include <cstdint>

namespace tavoro::window {

bool hand_over_arrives(const InstanceSlot& slot, std::chrono::milliseconds limit) {
  const auto event = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(slot.listen_fd()));
  return ::WaitForSingleObject(event, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

}  // namespace tavoro::window

// Tests only: fills the listener slot of the file operation announcements.
#include "platform/file_operations_listener.h"

#include "platform/file_operations_state.h"

namespace tavoro::platform {

void listen_to_file_operations(FileOperationListener listener) {
  file_operation_listener.store(listener, std::memory_order_release);
}

}  // namespace tavoro::platform

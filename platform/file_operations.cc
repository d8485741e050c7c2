// The announcement point of file operations, the same on both systems.
#include "platform/file_operations.h"

#include "platform/file_operations_state.h"

namespace tavoro::platform {

std::atomic<FileOperationListener> file_operation_listener{nullptr};

void announce_file_operation(FileOperation operation, const std::filesystem::path& path,
                             const std::filesystem::path& second) {
  if (const auto listener = file_operation_listener.load(std::memory_order_acquire)) listener(operation, path, second);
}

}  // namespace tavoro::platform

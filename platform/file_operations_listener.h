// Tests only: the listener that hears every announced file operation (file_operations.h).
// Built into a library of its own that only tests link.
#pragma once

#include <filesystem>

#include "platform/file_operations.h"

namespace tavoro::platform {

using FileOperationListener = void (*)(FileOperation operation, const std::filesystem::path& path,
                                       const std::filesystem::path& second);

// Replaces the listener; nullptr silences the announcements again.
void listen_to_file_operations(FileOperationListener listener);

}  // namespace tavoro::platform

// The announcement every file operation of the shell makes just before it happens: opening a
// file for writing, a write, a flush, a rename, a removal, a folder's flush. Nothing in the
// program listens; tests install a listener (tests/support/crash_points.h) to end the process
// at any one operation or to record them for a simulated power cut. The listener's switch is
// built only into the tests (file_operations_listener.h), so no build of the program can turn
// it on. Any thread.
#pragma once

#include <filesystem>

namespace tavoro::platform {

enum class FileOperation { open_for_writing, write, sync, rename, remove, folder_sync };

// `second` is the new name of a rename, empty otherwise.
void announce_file_operation(FileOperation operation, const std::filesystem::path& path,
                             const std::filesystem::path& second = {});

}  // namespace tavoro::platform

// Where the shell's files are: the per-user data root and the folder of the executable.
// Linux backend in paths_linux.cc. Any thread.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tavoro::platform {

// The per-user application-data root: $XDG_DATA_HOME when it is set to an absolute path,
// otherwise ~/.local/share. The shell joins the application identifier to it.
Result<std::filesystem::path> user_data_root();

// The folder that holds the running executable (the resource folder).
Result<std::filesystem::path> executable_folder();

}  // namespace tavoro::platform

// Loading a module of the program (a shared library beside it) after start-up, so that its
// libraries do not have to load before the program's own start-up work can begin. A module
// stays loaded for the life of the process. Any thread.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tavoro::platform {

// The address of `symbol` in the module at `path`, loading it (with everything it needs)
// when it is not loaded yet. Error: "could not load {path}: {message}".
Result<void*> module_symbol(const std::filesystem::path& path, const char* symbol);

}  // namespace tavoro::platform

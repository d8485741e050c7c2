// The identity the desktop files the program's windows under; set once at the start of the
// program, before any window exists, on the main thread.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tavoro::platform {

// Windows: the process's explicit AppUserModelID. The Start menu entry the installer makes
// carries the same one, so the taskbar files the windows under that entry, and a pin starts what
// the entry names (the installation's launcher), never one version's program. Linux: the desktop
// matches windows to their menu entry by the window's class, which the window shell sets, so
// there is nothing to do.
Status set_application_identity(std::string_view identifier);

}  // namespace tavoro::platform

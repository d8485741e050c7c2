// Whether the desktop can show a tray icon now (tray_host_linux.cc, tray_host_win.cc), asked
// before one is made by the deferred shell and the GTK backend. Any thread.
#pragma once

#include "common/error.h"

namespace tavoro::window {

// A tray icon needs a tray host (on Linux on the session bus): the reason when there is none.
Status tray_host_reachable();

}  // namespace tavoro::window

// Whether a tray icon can be shown: Windows always has its notification area.
#include "window/tray_host.h"

namespace tavoro::window {

Status tray_host_reachable() { return {}; }

}  // namespace tavoro::window

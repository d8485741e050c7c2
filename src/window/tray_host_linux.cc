// Whether a tray icon can be shown: on Linux the tray host lives on the session bus.
#include "platform/system.h"
#include "window/tray_host.h"

namespace tavoro::window {

Status tray_host_reachable() {
  // Asking for the bus without one would start a bus daemon of our own, and there would
  // still be no tray host.
  if (!platform::environment_variable("DBUS_SESSION_BUS_ADDRESS"))
    return fail("there is no session bus for a tray icon");
  return {};
}

}  // namespace tavoro::window

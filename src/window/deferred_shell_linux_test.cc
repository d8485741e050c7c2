// The deferred shell's tray on Linux, where the tray host lives on the session bus.
#include "window/deferred_shell.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavoro::window {
namespace {

TEST(DeferredShell, without_a_session_bus_the_tray_fails_where_it_is_asked_for) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  DeferredShell deferred("main", "tavoro://pages.invalid/index.html");
  const Status tray = deferred.create_tray(
      TraySettings{.id = "tavoro-pos", .tooltip = "Tavoro POS", .menu = {}}, [](std::string_view) {}, [](TrayEvent) {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().text, "there is no session bus for a tray icon");
}

}  // namespace
}  // namespace tavoro::window

// The few questions the GTK shell asks the X server directly, because GDK's own state
// flags only change when the event loop runs (and say full-screen even without a window
// manager). Main thread.
#pragma once

#include <cstdint>
#include <optional>

typedef struct _GdkWindow GdkWindow;

namespace tavoro::window {

// True when the window manager has iconified the window (WM_STATE is IconicState);
// nothing when the window is not an X11 window.
std::optional<bool> x11_window_is_iconic(GdkWindow* window);

// The X server's current time, for requests the window manager judges by their time
// (focus stealing prevention); 0 when the window is not an X11 window.
std::uint32_t x11_server_time(GdkWindow* window);

}  // namespace tavoro::window

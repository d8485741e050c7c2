// Direct X11 queries (kept apart: Xlib's macros clash with the shell's own names).
#include "window/x11_window_state.h"

#include <gdk/gdkx.h>

namespace tavoro::window {

// Null and non-X11 windows (such as a Wayland window) give nothing, so the caller can tell "not
// iconic" apart from "cannot ask".
std::optional<bool> x11_window_is_iconic(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const Atom wm_state = gdk_x11_get_xatom_by_name_for_display(display, "WM_STATE");
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The X window may already be gone on the server; the trap swallows that X error, and the status
  // and data checks below then leave the answer at false.
  gdk_x11_display_error_trap_push(display);
  const int status = XGetWindowProperty(xdisplay, GDK_WINDOW_XID(window), wm_state, 0, 2, False, wm_state, &type,
                                        &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  bool iconic = false;
  // A window that is not yet managed, or runs with no window manager, has no WM_STATE and so
  // counts as not iconic; Xlib hands format-32 data back as an array of long.
  if (status == Success && data != nullptr && type == wm_state && format == 32 && count >= 1) {
    iconic = reinterpret_cast<long*>(data)[0] == IconicState;
  }
  if (data != nullptr) XFree(data);
  return iconic;
}

std::uint32_t x11_server_time(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_get_server_time(window);
}

}  // namespace tavoro::window

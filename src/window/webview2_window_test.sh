#!/bin/sh
# usage: webview2_window_test.sh WINE_RUN TEST_APP SCREENSHOTS
# The real Windows window and tray under wine on a private Xvfb display, in the wine prefix of
# WINE_RUN (whose windows go to the display): TEST_APP is the WebView2 backend with the core's
# window and tray behaviour on the stand-in web view (tests/support/webview2_window_test_app).
# The window covers the screen, a second start hands over to the first and ends with 0, one
# right click on the tray icon opens one menu, and the menu's Exit ends the program with 0.
# Leaves window.png and menu.png in SCREENSHOTS for a person to look at.
set -u
run=$1
app=$2
shots=$3
work=$(mktemp -d)
failures=0
xvfb=''
first=''

. "$(dirname "$0")/../../tests/support/wine_display_checks.sh"
cleanup() {
  [ -n "$first" ] && kill "$first" 2>/dev/null
  "$run" --stop
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

width=1280
height=800
start_display $width $height
mkdir -p "$shots"
rm -f "$shots/window.png" "$shots/menu.png"

said() { grep -q "$1" "$work/$2.out"; }

mkdir -p "$work/logs"
export TAVORO_TEST_INSTANCE="webview2-window-test-$$"
TAVORO_TEST_LOG_DIR=$("$run" winepath -w "$work/logs" | tr -d '\r')
export TAVORO_TEST_LOG_DIR

"$run" "$app" >"$work/first.out" 2>&1 &
first=$!
# A fresh prefix is made by the first start: up to two minutes on a busy machine.
started_up() { eventually said ready first; }
started_up || started_up || started_up || started_up || { fail "the program did not start"; exit 1; }

# The window: full-screen and frameless, so it covers the screen exactly.
eventually window_shown || fail "no window named Tavoro POS is shown"
window=$(main_window)
[ -n "$window" ] && check "the window covers the screen" covers_screen "$window" $width $height
x import -window root "$shots/window.png" || fail "no screenshot of the window"

# A second start hands over to the running program and ends with 0; the first runs on.
timeout 60 "$run" "$app" >"$work/second.out" 2>&1
status=$?
check "a second start ends with 0 (was $status)" [ $status -eq 0 ]
check "a second start does not set up a window of its own" sh -c "! grep -q ready '$work/second.out'"
check "the first program runs on" kill -0 "$first"
check "the window is still shown" window_shown

# The tray: wine's own tray window holds the icon where the display has no tray of its own. It
# lies under the full-screen window (no taskbar keeps it on top here), so the window is moved
# down out of its way first; the screenshot of the window was taken before.
eventually tray_shown || fail "the tray icon is not shown"
if tray_shown && [ -n "$window" ]; then
  open_tray_menu "$window" $((height / 2))
  check "one right click opens one menu (windows opened: $(wc -l <"$work/opened"))" [ "$(wc -l <"$work/opened")" -eq 1 ]
  x import -window root "$shots/menu.png" || fail "no screenshot of the menu"
  # Exit is the menu's last item.
  menu=$(head -n 1 "$work/opened")
  [ -n "$menu" ] && click_last_menu_item "$menu"
fi

ends_with_0 "$first" "Exit in the tray's menu"
first=''

[ $failures -eq 0 ] && echo "all window and tray checks passed; screenshots in $shots"
exit $((failures > 0))

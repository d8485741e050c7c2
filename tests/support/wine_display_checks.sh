# Sourced by the shell tests that run Windows programs under wine (the window test, the installer
# test and the Windows end-to-end test, each on a private Xvfb display). The test sets `work` (a
# folder of its own) and `failures=0` first, and kills "$xvfb" when it ends.

fail() { printf 'FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }
check() { description=$1; shift; "$@" || fail "$description"; }
# eventually COMMAND...: COMMAND holds within 90 seconds of wall time, checked every tenth of a
# second; the limit is for a 2-core machine running two such tests at once, and the wait ends as
# soon as COMMAND holds.
eventually() {
  eventually_until=$(($(date +%s) + 90))
  while ! "$@"; do
    [ "$(date +%s)" -lt "$eventually_until" ] || return 1
    sleep 0.1
  done
}
# step NAME: says how long the step before took, then starts the named one.
step_started=$(date +%s.%N)
step() {
  now=$(date +%s.%N)
  awk -v name="$step_name" -v a="$step_started" -v b="$now" 'BEGIN { printf "%-66s %6.1f s\n", name, b - a }'
  step_name=$1
  step_started=$now
}

# start_display WIDTH HEIGHT: a private Xvfb, whose number wine-run passes on to the programs.
start_display() {
  Xvfb -displayfd 3 -screen 0 "$1x$2x24" -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb=$!
  eventually [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  TAVORO_WINE_DISPLAY=":$(cat "$work/display")"
  export TAVORO_WINE_DISPLAY
}
x() { DISPLAY=$TAVORO_WINE_DISPLAY "$@"; }

# The program's main window on the display (none when it is not shown).
main_window() { x xdotool search --onlyvisible --name '^Tavoro POS$' 2>/dev/null | head -n 1; }
window_shown() { [ -n "$(main_window)" ]; }
# covers_screen WINDOW WIDTH HEIGHT: the window is at 0,0 and as large as the screen.
covers_screen() {
  [ "$(x xdotool getwindowgeometry --shell "$1" | grep -E '^(X|Y|WIDTH|HEIGHT)=' | tr '\n' ' ')" = \
    "X=0 Y=0 WIDTH=$2 HEIGHT=$3 " ]
}

# ends_with_0 PID WHAT [SECONDS]: the program PID, started by this script in the background,
# ends within SECONDS (60 unless given) once WHAT asked it to, with 0.
ends_with_0() {
  ends_until=$(($(date +%s) + ${3:-60}))
  while kill -0 "$1" 2>/dev/null && [ "$(date +%s)" -lt "$ends_until" ]; do sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then
    fail "$2 did not end the program"
    return
  fi
  wait "$1"
  status=$?
  check "$2 ends the program with 0 (was $status)" [ $status -eq 0 ]
}

# Wine's own tray window, which holds the icons where the display has no tray of its own.
tray_window() { x xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n 1; }
tray_shown() { [ -n "$(tray_window)" ]; }
visible_windows() { x xdotool search --onlyvisible --name '' 2>/dev/null | sort; }
# open_tray_menu WINDOW Y: moves the full-screen WINDOW down to Y, out of the way of wine's tray
# window that lies under it (no taskbar keeps it on top here), and right-clicks the tray icon;
# the windows that opened are listed in "$work/opened".
open_tray_menu() {
  x xdotool windowmove "$1" 0 "$2"
  sleep 1
  visible_windows >"$work/before-menu"
  # Wine takes a press and a release apart, with the pointer resting on the icon first.
  x xdotool mousemove --window "$(tray_window)" 10 10
  sleep 0.5
  x xdotool mousedown 3
  sleep 0.1
  x xdotool mouseup 3
  sleep 1.5
  visible_windows | comm -13 "$work/before-menu" - >"$work/opened"
}
# click_last_menu_item MENU: a click near the bottom edge of the menu window, on its last item.
click_last_menu_item() {
  menu_height=$(x xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')
  x xdotool mousemove --window "$1" 30 $((menu_height - 10))
  sleep 0.5
  x xdotool mousedown 1
  sleep 0.1
  x xdotool mouseup 1
}

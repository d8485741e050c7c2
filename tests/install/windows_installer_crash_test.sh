#!/bin/sh
# usage: windows_installer_crash_test.sh SOURCE_FOLDER WINE_RUN STAND_IN_PROGRAM LAUNCHER [KILL_POINTS]
# The Windows installer's update from 1.0.0 to 1.1.0 (setup.exe /S /UPDATE /R, as the program starts
# it) killed outright (SIGKILL of its wine process), in the wine prefix of WINE_RUN, on a stand-in
# program that claims the program's single instance and records where it was started from
# (tests/install/stand_in_program_win.cc): at the moments its folders show (the new folder appears,
# it is marked complete) and at KILL_POINTS delays spread across the time a whole run's work takes.
# The same for 1.1.0 installed again over itself (the run that finishes an update killed after its
# switch), also once the old copy is moved aside. After each kill: the version in use (the
# registry's value Current) has a copy that holds that version's payload whole with its .complete
# mark (its folder, or its old copy .old-<version> while the folder is written again), the launcher
# at the top of the installation starts that copy, and the data folder is untouched; then the
# update run again finishes (1.1.0 in use and whole, no unfinished folder or old copy left). Prints
# what each kill left, and a last line with the figures: kill points tried, inconsistent states.
set -u
source=$1
run=$2
stand_in=$3
launcher=$4
points=${5:-6}
work=$(mktemp -d)
failures=0
xvfb=''

. "$source/tests/support/wine_display_checks.sh"
cleanup() {
  # The wine server's end takes every program of the prefix with it.
  "$run" --stop
  rm -rf "$work"
}
trap cleanup EXIT
XDG_RUNTIME_DIR="$work/xdg-runtime"
export XDG_RUNTIME_DIR
unset TAVORO_INSTALLER_START_WAIT
# No program runs when this test starts an installer (each check quits what it started), so the
# installer's waits for one are the test's own and short: 10 seconds, and ten times that more,
# rather than a minute and ten more that would outlast the test's own limit.
export TAVORO_INSTALLER_WAIT=10

win() { "$run" "$@"; }
to_unix() { win winepath -u "$1" | tr -d '\r'; }
reg_value() {
  win reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" 'index($0, "    " name "    REG_") == 1 { sub(/^.*    REG_[A-Z_]+    /, ""); print }'
}
appdata_w=$(win cmd /c echo %APPDATA% | tr -d '\r')
local_w=$(win cmd /c echo %LOCALAPPDATA% | tr -d '\r')
root_w="$local_w\\Programs\\Tavoro POS"
root=$(to_unix "$root_w")
data=$(to_unix "$appdata_w")/com.tavoro.pos
state_key='HKCU\Software\Tavoro POS'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavoro POS'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
webview2_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
starts="$data/stand-in-starts.txt"
current() { reg_value "$state_key" Current; }

# make_installer VERSION: the stand-in as the program (which needs no DLLs of its own), its file and
# the filler told apart per version.
make_installer() {
  payload="$work/payload-$1"
  mkdir -p "$payload/app" "$payload/python" "$payload/icons"
  x86_64-w64-mingw32-strip -o "$payload/tavoro_pos_desktop.exe" "$stand_in"
  printf 'version %s\n' "$1" >>"$payload/tavoro_pos_desktop.exe"
  cp "$launcher" "$payload/tavoro_launcher.exe"
  cp "$source/config/icons/icon.ico" "$payload/icons/tavoro-pos.ico"
  # Many small files: each is written through to the disk on its own, which spreads the work.
  for n in $(seq 1 40); do head -c 20000 /dev/urandom >"$payload/app/filler-$n"; done
  echo "stand-in" >"$payload/python/python.exe"
  sh "$source/installer/pack-windows.sh" "$payload" "$1" com.tavoro.pos "$work/Tavoro-POS-$1-x64-setup.exe" >/dev/null ||
    { echo "packing $1 failed" >&2; exit 1; }
}

# The stand-in programs running in this prefix (wine gives a Windows program's command line to its
# Linux process, and the prefix in its environment): their Linux process ids.
prefix=$(sed -n "s/^export WINEPREFIX='\(.*\)'$/\1/p" "$run")
programs() {
  for process in $(pgrep -f 'tavoro_pos_desktop\.exe'); do
    { tr '\0' '\n' <"/proc/$process/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "$process"
  done
}
# Asks each running stand-in to quit, until none runs. One that never came up (a program the killed
# installer was starting: its start was cut off in the middle, and it waits for ever) is ended by its
# id after 10 seconds; `hung` says how many were.
quit_programs() {
  rounds=0
  hung=0
  while [ -n "$(programs)" ]; do
    if [ $rounds -ge 100 ]; then
      for process in $(programs); do kill -KILL "$process" && hung=$((hung + 1)); done
      sleep 0.2
      continue
    fi
    [ -e "$data/stand-in-command.txt" ] ||
      { printf 'quit\n' >"$data/command.tmp" && mv "$data/command.tmp" "$data/stand-in-command.txt"; } 2>/dev/null
    sleep 0.1
    rounds=$((rounds + 1))
  done
  rm -f "$data/stand-in-command.txt"
}
# Quits the running stand-ins; one that never came up here is a fault of the test's own steps.
quit_programs_all_up() {
  quit_programs
  [ "$hung" -eq 0 ] || fail "$hung stand-in(s) never came up"
}

step_name="setting up the prefix and the installers"
# A clean user: no installation, no entries, a data folder with the till's files and a marker.
win reg delete "$state_key" /f >/dev/null 2>&1
win reg delete "$uninstall_key" /f >/dev/null 2>&1
win reg delete "$run_key" /v "Tavoro POS" /f >/dev/null 2>&1
# What an earlier run's login entry started when the prefix's wine server came up.
quit_programs
win reg add "$webview2_key" /v pv /d 120.0.2210.91 /f >/dev/null
rm -rf "$root" "$data"
mkdir -p "$data"
echo "till data" >"$data/pos.sqlite3"
echo "left by the test" >"$data/crash-test-marker"
make_installer 1.0.0
make_installer 1.1.0

step "installing 1.0.0"
win "$work/Tavoro-POS-1.0.0-x64-setup.exe" /S /NOAUTOSTART >"$work/out" 2>&1 ||
  { echo "installing 1.0.0 failed: $(cat "$work/out")" >&2; exit 1; }
[ "$(current)" = 1.0.0 ] || { echo "1.0.0 is not in use after its installation" >&2; exit 1; }
cp -a "$root" "$work/installed-1.0.0"
data_state() { (cd "$data" && find . -type f ! -name 'stand-in-*' ! -name '*.lock' -exec md5sum {} + | sort); }
data_state >"$work/data-before"

inconsistent=0
found() { echo "  inconsistent: $*" >&2; inconsistent=$((inconsistent + 1)); }

# Empty when FOLDER holds VERSION's payload whole, with its .complete mark. The mark is made only
# once every file is through to the disk, so a mark the kill caught between its creation and its
# text is empty, and the folder is whole all the same (the launcher, which looks only for the mark,
# starts it).
whole() {
  mark=$(cat "$root/$1/.complete" 2>/dev/null) || { echo "$1 has no .complete mark"; return; }
  [ -z "$mark" ] || [ "$mark" = "$2" ] || { echo "$1's .complete mark names $mark"; return; }
  diff -r -x .complete "$work/payload-$2" "$root/$1" >/dev/null 2>&1 || echo "$1 does not hold $2's payload whole"
}
# The folder that holds VERSION whole: its own, or its old copy .old-VERSION while an installer
# writes it again (put back by the next one when the new copy was never finished); else says why not.
whole_copy() {
  [ -n "$1" ] || { echo "no version is in use"; return 1; }
  [ -n "$(whole "$1" "$1")" ] || { echo "$1"; return 0; }
  [ -n "$(whole ".old-$1" "$1")" ] || { echo ".old-$1"; return 0; }
  echo "neither $1 nor .old-$1 holds $1 whole ($(whole "$1" "$1"))"
  return 1
}
# The line the stand-in started by the launcher check CHECK wrote, once it wrote one: where it was
# started from, or "handed over" when another copy held the single instance.
check_start() { tail -n +"$(($1 + 1))" "$starts" 2>/dev/null | grep -m 1 -e ' check-[0-9]*$' -e '^handed over$'; }
# Empty when the launcher at the top starts the program in FOLDER (the stand-in records where). The
# program it starts is quit on every path, so no check leaves one for the next installer to wait on.
# A copy that was already running (the killed installer's own start, come up late) is quit and the
# check made once more.
launcher_starts() {
  cmp -s "$root/tavoro_pos_desktop.exe" "$launcher" || { echo "the launcher at the top is not whole"; return; }
  for attempt in 1 2; do
    lines=$(wc -l <"$starts" 2>/dev/null || echo 0)
    win "$root_w\\tavoro_pos_desktop.exe" "check-$2" >/dev/null 2>&1
    eventually check_start "$lines" >/dev/null
    started=$(check_start "$lines")
    quit_programs
    [ "$started" = "handed over" ] || break
  done
  case $started in
    "$root_w\\$1 check-$2") [ "$hung" -eq 0 ] || echo "the program the launcher started never came up" ;;
    "") echo "the launcher started nothing (stand-in-starts.txt ends with: $(tail -n 1 "$starts"))" ;;
    *) echo "the launcher does not start $1 (the stand-in says: $started)" ;;
  esac
}
# What an interrupted installer may leave: unfinished version folders, old copies, staging folders.
leftovers() {
  for entry in "$root"/* "$root"/.[!.]*; do
    name=${entry##*/}
    case $name in
      [0-9]*) [ -d "$entry" ] && [ ! -e "$entry/.complete" ] && printf '%s (unfinished) ' "$name" ;;
      .old-* | .staging-* | .launcher.new) printf '%s ' "$name" ;;
    esac
  done
}
# The state of VERSION's folder, in words.
folder_state() {
  if [ ! -e "$root/$1" ]; then echo absent
  elif [ -e "$root/$1/.complete" ]; then echo complete
  else echo "unfinished ($(find "$root/$1" -type f | wc -l) files)"
  fi
}

restore() {
  quit_programs_all_up
  rm -rf "$root" && cp -a "$2" "$root"
  win reg add "$state_key" /v Current /d "$1" /f >/dev/null
}
# Moments of an installer's work seen on the disk, at which a kill point may be put.
reached() {
  case $1 in
    "the new version's folder appears") [ -d "$root/1.1.0" ] && [ ! -e "$root/1.1.0/.complete" ] ;;
    "the new version is marked complete") [ -e "$root/1.1.0/.complete" ] ;;
    "the old copy is moved aside") [ -d "$root/.old-1.1.0" ] ;;
    "the new copy is marked complete") [ -d "$root/.old-1.1.0" ] && [ -e "$root/1.1.0/.complete" ] ;;
  esac
}

# The installer whose log had LINES lines has begun its work (it holds the lock; before that, wine
# starts the program and NSIS checks the whole file, which changes nothing).
began() { tail -n +"$(($1 + 1))" "$root/installer.log" | grep -q '^.\{9\}installing Tavoro POS 1\.1\.0 into'; }

# kill_point WHEN: from the saved state ($before in use), the update to 1.1.0 killed WHEN (a delay in
# seconds, or a moment reached() knows), then the checks and the next run to its end.
kill_point() {
  when=$1
  restore "$before" "$saved"
  lines=$(wc -l <"$root/installer.log")
  # The wine process of setup.exe itself (wine-run hands over to it with exec).
  "$run" "$work/Tavoro-POS-1.1.0-x64-setup.exe" /S /UPDATE /R /ARGS crash >"$work/out" 2>&1 &
  setup=$!
  case $when in
    [0-9]*) while ! began "$lines" && kill -0 $setup 2>/dev/null; do sleep 0.005; done
      sleep "$when"; at="$when s into its work" ;;
    *) while ! reached "$when" && kill -0 $setup 2>/dev/null; do sleep 0.005; done; at="once $when" ;;
  esac
  if kill -KILL $setup 2>/dev/null; then how=killed; else how="it had ended"; fi
  { wait $setup; } 2>/dev/null
  tried=$((tried + 1))
  # A program the installer started just before it was killed claims its instance meanwhile.
  sleep 0.3
  quit_programs
  [ "$hung" -eq 0 ] || how="$how; the program it was starting never came up and was ended"
  all_hung=$((all_hung + hung))
  in_use=$(current)
  last=$(tail -n +"$((lines + 1))" "$root/installer.log" | tail -n 1 | cut -c 10-)
  echo "$at ($how; last log line: ${last:-none}): $in_use in use," \
    "$(for v in $versions; do printf '%s %s, ' "$v" "$(folder_state "$v")"; done)left: $(leftovers)"
  where="$name, killed $at"
  if copy=$(whole_copy "$in_use"); then
    problem=$(launcher_starts "$copy" "$tried")
    [ -z "$problem" ] || found "$where: $problem"
  else
    found "$where: $copy"
  fi
  data_state | cmp -s - "$work/data-before" || found "$where: the data folder was touched"
  if win "$work/Tavoro-POS-1.1.0-x64-setup.exe" /S /UPDATE >"$work/out" 2>&1; then
    [ "$(current)" = 1.1.0 ] || found "$where: the next run does not make 1.1.0 current"
    problem=$(whole 1.1.0 1.1.0)
    [ -z "$problem" ] || found "$where, then run again: $problem"
    left=$(leftovers)
    [ -z "$left" ] || found "$where, then run again: left $left"
  else
    found "$where: the next run fails: $(tail -n 3 "$work/out")"
  fi
  data_state | cmp -s - "$work/data-before" || found "$where, then run again: the data folder was touched"
}

# campaign NAME VERSION_BEFORE SAVED_STATE MOMENT...: the update to 1.1.0 from SAVED_STATE (a copy
# of the installation folder, with VERSION_BEFORE in use) killed at $points delays spread across the
# time a whole one takes, and at each MOMENT.
campaign() {
  name=$1
  before=$2
  saved=$3
  shift 3
  restore "$before" "$saved"
  lines=$(wc -l <"$root/installer.log")
  "$run" "$work/Tavoro-POS-1.1.0-x64-setup.exe" /S /UPDATE /R /ARGS crash >"$work/out" 2>&1 &
  setup=$!
  while ! began "$lines" && kill -0 $setup 2>/dev/null; do sleep 0.005; done
  started=$(date +%s.%N)
  wait $setup || { echo "$name: a whole run fails: $(cat "$work/out")" >&2; exit 1; }
  took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  [ "$(current)" = 1.1.0 ] || { echo "$name: a whole run does not make 1.1.0 current" >&2; exit 1; }
  echo "$name: a whole run's work takes $took s"
  found_before=$inconsistent
  tried=0
  versions=$(printf '%s\n' "$before" 1.1.0 | sort -u)
  for moment in "$@"; do kill_point "$moment"; done
  point=1
  while [ $point -le "$points" ]; do
    kill_point "$(awk -v t="$took" -v i=$point -v k="$points" 'BEGIN { printf "%.3f", t * i / (k + 1) }')"
    point=$((point + 1))
  done
  echo "$name: $tried kill points tried, $((inconsistent - found_before)) inconsistent"
  all_tried=$((all_tried + tried))
}

all_tried=0
all_hung=0
step "the update from 1.0.0, killed at $points delays and two moments"
campaign "the update from 1.0.0" 1.0.0 "$work/installed-1.0.0" "the new version's folder appears" \
  "the new version is marked complete"
cp -a "$root" "$work/installed-1.1.0"
step "1.1.0 installed again over itself, killed at $points delays and three moments"
campaign "1.1.0 again over itself" 1.1.0 "$work/installed-1.1.0" "the old copy is moved aside" \
  "the new version's folder appears" "the new copy is marked complete"
step done
echo "Windows installer update: $all_tried kill points tried, $inconsistent inconsistent" \
  "($all_hung times the program the killed installer was starting never came up)"
[ "$inconsistent" -eq 0 ] && [ "$failures" -eq 0 ]

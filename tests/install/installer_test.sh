#!/bin/sh
# usage: installer_test.sh SOURCE_FOLDER
# The installer's own logic on a stand-in program (a copy of sleep named like the shell), in a
# fresh HOME: installing, the entries, an update that waits for the running program, keeping
# two versions, a damaged installer and missing packages that leave the old version current
# and running, and uninstalling without touching the data folder.
set -u
source=$1
work=$(mktemp -d)
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export TAVORO_INSTALLER_WAIT=10
root="$HOME/.local/opt/tavoro-pos"
data="$XDG_DATA_HOME/com.tavoro.pos"
failures=0
started=''

fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
check() { description=$1; shift; "$@" || fail "$description"; }
cleanup() {
  for pid in $(programs); do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Process ids of stand-in programs run from the installation.
programs() {
  for process in /proc/[0-9]*; do
    case $(readlink "$process/exe" 2>/dev/null) in "$root"/*/tavoro_pos_desktop) echo "${process#/proc/}" ;; esac
  done
}
program_running_from() {
  for pid in $(programs); do
    [ "$(readlink "/proc/$pid/exe")" = "$root/$1/tavoro_pos_desktop" ] &&
      [ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" = "$root/current/tavoro_pos_desktop $2 " ] && return 0
  done
  return 1
}
eventually() { n=0; while ! "$@"; do n=$((n + 1)); [ $n -ge 100 ] && return 1; sleep 0.1; done; }

# make_installer VERSION [damaged|python=PATH]
make_installer() {
  payload="$work/payload-$1"
  mkdir -p "$payload/python/bin" "$payload/icons" "$payload/app"
  cp "$(command -v sleep)" "$payload/tavoro_pos_desktop"
  for size in 32 128 256; do echo "icon $size" >"$payload/icons/${size}x${size}.png"; done
  head -c 200000 /dev/urandom >"$payload/app/filler"
  echo "libc.so.6 libc6" >"$payload/requires.txt"
  case ${2:-} in python=*) ln -s "${2#python=}" "$payload/python/bin/python3" ;; *) ln -s /usr/bin/python3 "$payload/python/bin/python3" ;; esac
  sh "$source/installer/pack.sh" "$payload" "$1" com.tavoro.pos "$work/setup-$1.run" || fail "packing $1"
  if [ "${2:-}" = damaged ]; then
    size=$(wc -c <"$work/setup-$1.run")
    head -c $((size - 100000)) "$work/setup-$1.run" >"$work/cut" && cat "$work/cut" >"$work/setup-$1.run"
  fi
  echo "$work/setup-$1.run"
}

mkdir -p "$data"
echo "till data" >"$data/pos.sqlite3"

# A fresh installation without questions.
"$(make_installer 1.0.0)" /P >"$work/out" 2>&1 || fail "installing 1.0.0: $(cat "$work/out")"
check "current names 1.0.0" [ "$(readlink "$root/current")" = 1.0.0 ]
check "the program is in its version folder" [ -x "$root/1.0.0/tavoro_pos_desktop" ]
check "the menu entry starts the current version" \
  grep -qx "Exec=\"$root/current/tavoro_pos_desktop\"" "$XDG_DATA_HOME/applications/tavoro-pos.desktop"
check "the menu entry is named Tavoro POS" grep -qx "Name=Tavoro POS" "$XDG_DATA_HOME/applications/tavoro-pos.desktop"
check "the autostart entry is there by default" [ -f "$XDG_CONFIG_HOME/autostart/tavoro-pos.desktop" ]
for size in 32 128 256; do
  check "the ${size}px icon is installed" [ -f "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/tavoro-pos.png" ]
done

# --no-autostart leaves the autostart entry out.
"$work/setup-1.0.0.run" /P --no-autostart >"$work/out" 2>&1 || fail "reinstalling 1.0.0: $(cat "$work/out")"
check "--no-autostart removes the autostart entry" [ ! -e "$XDG_CONFIG_HOME/autostart/tavoro-pos.desktop" ]
"$work/setup-1.0.0.run" /P >"$work/out" 2>&1 || fail "reinstalling 1.0.0 again"

# The update: the running program ends a moment after starting the installer, which waits for
# it, switches and starts the new version with the arguments after /ARGS.
setsid "$root/current/tavoro_pos_desktop" 300 </dev/null >/dev/null 2>&1 &
check "the old version runs" eventually program_running_from 1.0.0 300
"$(make_installer 1.1.0)" /P /UPDATE /R /ARGS 250 >"$work/out" 2>&1 &
installer=$!
sleep 2
check "nothing is switched while the old version runs" [ "$(readlink "$root/current")" = 1.0.0 ]
for pid in $(programs); do kill "$pid"; done
wait $installer || fail "the update failed: $(cat "$work/out")"
check "current names 1.1.0 after the update" [ "$(readlink "$root/current")" = 1.1.0 ]
check "the new version was started with the arguments after /ARGS" eventually program_running_from 1.1.0 250
check "the old version is kept beside it" [ -d "$root/1.0.0" ]
check "the data folder is untouched" [ "$(cat "$data/pos.sqlite3")" = "till data" ]
check "the installer log tells the story" grep -q "Tavoro POS 1.1.0 is current" "$root/installer.log"

# A third version: only the two newest stay.
for pid in $(programs); do kill "$pid"; done
"$(make_installer 1.2.0)" /P /UPDATE >"$work/out" 2>&1 || fail "installing 1.2.0: $(cat "$work/out")"
check "the oldest version is removed" [ ! -e "$root/1.0.0" ]
check "the two newest stay" [ -d "$root/1.1.0" ] && [ -d "$root/1.2.0" ]

# A damaged installer fails while unpacking: 1.2.0 stays current and is started again.
setsid "$root/current/tavoro_pos_desktop" 301 </dev/null >/dev/null 2>&1 &
eventually program_running_from 1.2.0 301
(sleep 1; for pid in $(programs); do kill "$pid"; done) &
if "$(make_installer 1.3.0 damaged)" /P /UPDATE /R /ARGS 302 >"$work/out" 2>&1; then fail "a damaged installer succeeded"; fi
check "a damaged installer leaves the old version current" [ "$(readlink "$root/current")" = 1.2.0 ]
check "a damaged installer starts the old version again" eventually program_running_from 1.2.0 302
check "a damaged installer leaves no version folder" [ ! -e "$root/1.3.0" ]
check "a damaged installer says so in its log" grep -q "the installer is damaged" "$root/installer.log"
for pid in $(programs); do kill "$pid"; done

# Missing packages are named and nothing changes.
if "$(make_installer 1.4.0 python=/bin/false)" /P >"$work/out" 2>&1; then fail "an installer without its packages succeeded"; fi
check "missing packages are named with the command to install them" \
  grep -q "Install them with: sudo apt-get install python3-daphne python3-django python3-psycopg2" "$work/out"
check "missing packages change nothing" [ "$(readlink "$root/current")" = 1.2.0 ] && [ ! -e "$root/1.4.0" ]
check "no staging folder is left" [ -z "$(ls -A "$root" | grep staging)" ]

# Uninstalling removes the versions, links and entries and says the data folder stays.
"$work/setup-1.2.0.run" --uninstall >"$work/out" 2>&1 || fail "uninstalling: $(cat "$work/out")"
check "uninstalling removes the installation" [ ! -e "$root" ]
check "uninstalling removes the menu entry" [ ! -e "$XDG_DATA_HOME/applications/tavoro-pos.desktop" ]
check "uninstalling removes the autostart entry" [ ! -e "$XDG_CONFIG_HOME/autostart/tavoro-pos.desktop" ]
check "uninstalling removes the icons" [ ! -e "$XDG_DATA_HOME/icons/hicolor/32x32/apps/tavoro-pos.png" ]
check "uninstalling leaves the data folder" [ "$(cat "$data/pos.sqlite3")" = "till data" ]
check "uninstalling says where the data stays" grep -q "The data folder $data was left in place" "$work/out"

[ $failures -eq 0 ] && echo "all installer checks passed"
exit $((failures > 0))

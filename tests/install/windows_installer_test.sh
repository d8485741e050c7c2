#!/bin/sh
# usage: windows_installer_test.sh SOURCE_FOLDER WINE_RUN STAND_IN_PROGRAM PROGRAM_FOLDER STAND_IN_LOADER TEST_CHILD
# The Windows installer (installer/setup.nsi) under wine, on a stand-in program that claims the
# program's single instance (tests/install/stand_in_program_win.cc), in the wine prefix of
# WINE_RUN: installing, the entries, the update handed over by the running program through the
# shell's own installer start, the wait for the running program, damaged installers refused
# before anything changes, a failure halfway that leaves the old version in use and starts it
# again, the missing WebView2 runtime, keeping two versions, and uninstalling without touching
# the data folder. Then the real program this tree built (PROGRAM_FOLDER), released by
# scripts/release-windows with TEST_CHILD as the till server's python.exe, installed, and started
# from the Start menu: its window is seen on the display, with the stand-in web view's
# WebView2Loader.dll (STAND_IN_LOADER) in place of the SDK's, since the real runtime cannot run
# under wine. Each step prints how long it took.
set -u
source=$1
run=$2
stand_in=$3
program_folder=$4
stand_in_loader=$5
test_child=$6
work=$(mktemp -d)
failures=0
xvfb=''

. "$source/tests/support/wine_display_checks.sh"
not() { ! "$@"; }
cleanup() {
  mountpoint -q "$work/small" && umount "$work/small"
  "$run" --stop
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
step_name="setting up the prefix and the display"

# Wine passes Linux's XDG_RUNTIME_DIR on to Windows programs: the program's single instance stays
# in the data folder all the same, where the installer looks for its mutex.
XDG_RUNTIME_DIR="$work/xdg-runtime"
export XDG_RUNTIME_DIR
unset TAVORO_INSTALLER_WAIT TAVORO_INSTALLER_START_WAIT
# A display of its own for the installer's progress window (/P).
start_display 1024 768

win() { "$run" "$@"; }
to_unix() { win winepath -u "$1" | tr -d '\r'; }
to_windows() { win winepath -w "$1" | tr -d '\r'; }
# reg_value KEY NAME: the value's data, empty when it is not there.
reg_value() {
  win reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" 'index($0, "    " name "    REG_") == 1 { sub(/^.*    REG_[A-Z_]+    /, ""); print }'
}
reg_key_exists() { win reg query "$1" >/dev/null 2>&1; }

appdata_w=$(win cmd /c echo %APPDATA% | tr -d '\r')
local_w=$(win cmd /c echo %LOCALAPPDATA% | tr -d '\r')
root_w="$local_w\\Programs\\Tavoro POS"
root=$(to_unix "$root_w")
data=$(to_unix "$appdata_w")/com.tavoro.pos
shortcut="$(to_unix "$appdata_w")/Microsoft/Windows/Start Menu/Programs/Tavoro POS.lnk"
state_key='HKCU\Software\Tavoro POS'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavoro POS'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
webview2_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
starts="$data/stand-in-starts.txt"

# A clean user: no installation, no entries, an empty data folder; a WebView2 runtime registered.
win reg delete "$state_key" /f >/dev/null 2>&1
win reg delete "$uninstall_key" /f >/dev/null 2>&1
win reg delete "$run_key" /v "Tavoro POS" /f >/dev/null 2>&1
win reg add "$webview2_key" /v pv /d 120.0.2210.91 /f >/dev/null
rm -rf "$root" "$data" "$shortcut"
mkdir -p "$data"
echo "till data" >"$data/pos.sqlite3"

current() { reg_value "$state_key" Current; }
# unchanged VERSION NEW: VERSION is still in use and NEW has no folder.
unchanged() { [ "$(current)" = "$1" ] && [ ! -e "$root/$2" ]; }
no_staging() { [ -z "$(ls -A "$root" | grep staging)" ]; }
# started FOLDER_VERSION [ARGS]: the stand-in run from that version folder wrote its start line.
started() { grep -Fqx "$root_w\\$1${2:+ $2}" "$starts" 2>/dev/null; }
tell() { printf '%s\n' "$1" >"$data/command.tmp" && mv "$data/command.tmp" "$data/stand-in-command.txt"; }
quits_above() { [ "$(grep -c '^quit$' "$starts")" -gt "$1" ]; }
# Ends the running stand-in and waits until it has let go of the instance.
quit_program() {
  before=$(grep -c '^quit$' "$starts" 2>/dev/null)
  tell quit
  check "the program quits when told" eventually quits_above "${before:-0}"
}

# file_version EXE: the numbers of the file's version resource (its fixed file information).
file_version() {
  python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
ms, ls = struct.unpack_from("<II", data, at + 8)
print("%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))' "$1"
}
outcome_is() { printf '%s\n' "$@" | cmp -s - "$root/update-failed"; }
# The setup program of VERSION still runs.
setup_runs() { pgrep -f "Tavoro-POS-$1-x64-setup" >/dev/null; }

step "a shop release refuses to build without the Windows Python runtime"
export TAVORO_RELEASE_HOST=updates.tavoro.example TAVORO_RELEASE_KEY_FILE="$source/config/release/release-key.pem"
if TAVORO_RELEASE_WINDOWS_BUILD="$work/no-build" sh "$source/scripts/release-windows" 1.0.0 >"$work/out" 2>&1; then
  fail "a release without the Python runtime was built"
fi
check "it names the setting" grep -q "a shop release needs the till server's Windows Python runtime" "$work/out"
mkdir -p "$work/empty-python"
if TAVORO_RELEASE_WINDOWS_PYTHON="$work/empty-python" TAVORO_RELEASE_WINDOWS_BUILD="$work/no-build" \
  sh "$source/scripts/release-windows" 1.0.0 >"$work/out" 2>&1; then
  fail "a release with a Python folder without python.exe was built"
fi
check "it names the missing python.exe" grep -q "holds no python.exe" "$work/out"
check "it builds nothing before that" [ ! -e "$work/no-build" ]

step "making the installers (makensis)"
# make_installer VERSION [broken]: Tavoro-POS-VERSION-x64-setup.exe with the stand-in as the
# program; "broken": a program that ends at once instead of coming up.
make_installer() {
  payload="$work/payload-$1"
  mkdir -p "$payload/app" "$payload/python" "$payload/icons"
  x86_64-w64-mingw32-strip -o "$payload/tavoro_pos_desktop.exe" "$stand_in"
  cp "$program_folder/tavoro_launcher.exe" "$payload/"
  cp "$(dirname "$stand_in")"/libgcrypt-20.dll "$(dirname "$stand_in")"/libgpg-error-0.dll "$payload/"
  cp "$source/config/icons/icon.ico" "$payload/icons/tavoro-pos.ico"
  head -c 200000 /dev/urandom >"$payload/app/filler"
  echo "stand-in" >"$payload/python/python.exe"
  [ "${2:-}" = broken ] && echo "ends at once" >"$payload/broken"
  sh "$source/installer/pack-windows.sh" "$payload" "$1" com.tavoro.pos "$work/Tavoro-POS-$1-x64-setup.exe" ||
    fail "packing $1"
}
for version in 1.0.0 1.1.0 1.2.0; do make_installer $version; done
make_installer 1.3.0 broken

step "installing without questions (/S)"
win "$work/Tavoro-POS-1.0.0-x64-setup.exe" /S >"$work/out" 2>&1 || fail "installing 1.0.0: $(cat "$work/out")"
check "the version in use is 1.0.0" [ "$(current)" = 1.0.0 ]
check "the program is in its version folder" [ -f "$root/1.0.0/tavoro_pos_desktop.exe" ]
check "its DLLs are beside it" [ -f "$root/1.0.0/libgcrypt-20.dll" ]
check "no staging folder is left" no_staging
check "the Start menu entry is there" [ -f "$shortcut" ]
check "the login entry starts the launcher" [ "$(reg_value "$run_key" "Tavoro POS")" = "\"$root_w\\tavoro_pos_desktop.exe\"" ]
check "the launcher is at the top of the installation" cmp -s "$root/tavoro_pos_desktop.exe" "$root/1.0.0/tavoro_launcher.exe"
check "Apps & features names Tavoro POS" [ "$(reg_value "$uninstall_key" DisplayName)" = "Tavoro POS" ]
check "Apps & features has the version" [ "$(reg_value "$uninstall_key" DisplayVersion)" = 1.0.0 ]
check "Apps & features has the uninstaller" \
  [ "$(reg_value "$uninstall_key" UninstallString)" = "\"$root_w\\uninstall.exe\"" ]
check "the uninstaller is there" [ -f "$root/uninstall.exe" ]
check "the installer log tells the story" grep -q "Tavoro POS 1.0.0 is current" "$root/installer.log"
check "the version folder is marked complete" [ "$(cat "$root/1.0.0/.complete")" = 1.0.0 ]
check "the setup's own file version is the release's" [ "$(file_version "$work/Tavoro-POS-1.0.0-x64-setup.exe")" = 1.0.0.0 ]

step "starting the program from the Start menu"
win start "$(to_windows "$shortcut")" >/dev/null 2>&1
check "the Start menu entry starts the installed program" eventually started 1.0.0
# A shop's own pin: a copy of the entry, which no installer rewrites.
cp "$shortcut" "$work/pin.lnk"

step "refusing to install over the running program"
if win "$work/Tavoro-POS-1.0.0-x64-setup.exe" /S >"$work/out" 2>&1; then
  fail "an installation beside the running program succeeded"
fi
check "it says the program runs" grep -q "Tavoro POS is running; quit it first" "$work/out"
check "it changes nothing" [ "$(current)" = 1.0.0 ]

step "the update handed over by the running program (/P /UPDATE /R /ARGS)"
# As the shell does it: the verified download in the data folder, started through the shell's
# installer start, which ends the program.
mkdir -p "$data/updates"
cp "$work/Tavoro-POS-1.1.0-x64-setup.exe" "$data/updates/"
# What an earlier installer that gave up left: a successful switch removes it.
printf '1.1.0\nan earlier attempt failed\n' >"$root/update-failed"
tell "install $appdata_w\\com.tavoro.pos\\updates\\Tavoro-POS-1.1.0-x64-setup.exe"
check "the new version is started" eventually started 1.1.0
check "the old program ended without failing to start the installer" not grep -q "could not start" "$starts"
check "the version in use is 1.1.0" [ "$(current)" = 1.1.0 ]
check "the installer waited for the program" grep -q "waiting for Tavoro POS to end" "$root/installer.log"
check "the old version is kept beside it" [ -f "$root/1.0.0/tavoro_pos_desktop.exe" ]
check "the login entry still starts the launcher" \
  [ "$(reg_value "$run_key" "Tavoro POS")" = "\"$root_w\\tavoro_pos_desktop.exe\"" ]
check "Apps & features has the new version" [ "$(reg_value "$uninstall_key" DisplayVersion)" = 1.1.0 ]
# In KB, and the whole installation: both versions, the launcher and the uninstaller.
files_kb=$(find "$root" -type f -printf '%s\n' | awk '{ total += $1 } END { printf "%d", total / 1024 }')
estimated_kb=$(( $(reg_value "$uninstall_key" EstimatedSize) ))
check "Apps & features has the size of the whole installation ($estimated_kb KB of $files_kb KB)" \
  [ "$estimated_kb" -ge $((files_kb * 9 / 10)) ]
check "the data folder's file is still there" [ "$(cat "$data/pos.sqlite3")" = "till data" ]
check "the switch removes what an earlier installer that gave up left" [ ! -e "$root/update-failed" ]

step "an update that the running program does not let go; one installer at a time"
TAVORO_INSTALLER_WAIT=3 win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S /UPDATE /R /ARGS late >"$work/out-first" 2>&1 &
first=$!
check "the first installer waits for the program" eventually grep -q "waiting for Tavoro POS to end" "$work/out-first"
# A second installer meanwhile waits for the first one's turn to end, then gives up.
if TAVORO_INSTALLER_WAIT=1 win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S >"$work/out" 2>&1; then
  fail "a second installer beside the first succeeded"
fi
check "the second installer says another one works" grep -Fq "failed: another installer kept $root_w for 1 seconds" \
  "$work/out"
check "the first installer gives up waiting" eventually grep -q "Tavoro POS 1.1.0 did not end within 3 seconds" \
  "$work/out-first"
check "it leaves its reason for the program (and the second installer none)" \
  eventually outcome_is 1.2.0 "installing Tavoro POS 1.2.0 failed: Tavoro POS 1.1.0 did not end within 3 seconds"
check "it changes nothing" unchanged 1.1.0 1.2.0
check "it starts no second program while the first runs" not started 1.1.0 late
# The program ends after all, later than the installer waited: the till comes back.
quit_program
check "once the program has ended, the version in use is started again" eventually started 1.1.0 late
wait "$first"
check "the first installer ends with 1 (was $?)" [ $? -eq 1 ]

step "damaged installers refused before anything changes"
size=$(wc -c <"$work/Tavoro-POS-1.2.0-x64-setup.exe")
cp "$root/installer.log" "$work/log-before"
for damage in cut flipped; do
  damaged="$work/damaged-$damage/Tavoro-POS-1.2.0-x64-setup.exe"
  mkdir -p "$(dirname "$damaged")"
  case $damage in
    cut) head -c $((size - 20000)) "$work/Tavoro-POS-1.2.0-x64-setup.exe" >"$damaged" ;;
    flipped)
      cp "$work/Tavoro-POS-1.2.0-x64-setup.exe" "$damaged"
      printf '\377\377\377\377' | dd of="$damaged" bs=1 seek=$((size - 50000)) conv=notrunc 2>/dev/null ;;
  esac
  win "$damaged" /S /UPDATE /R /ARGS damaged >"$work/out" 2>&1
  status=$?
  check "a $damage installer exits with NSIS's status for a damaged file (was $status)" [ $status -eq 2 ]
  check "a $damage installer leaves the version in use" [ "$(current)" = 1.1.0 ]
  check "a $damage installer writes no folder" unchanged 1.1.0 1.2.0
  check "a $damage installer starts no staging folder" no_staging
  check "a $damage installer runs none of its steps" cmp -s "$root/installer.log" "$work/log-before"
  check "a $damage installer leaves the program running" not started 1.1.0 damaged
done

step "an installation that fails halfway"
quit_program
# Another program holds a file the new version needs, as a virus scanner may.
held="$root_w\\1.2.0\\app\\filler"
"$run" "$stand_in" --hold "$held" &
holder=$!
eventually [ -e "$(to_unix "$held").held" ] || fail "the file was not held"
if win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S /UPDATE /R /ARGS again >"$work/out" 2>&1; then
  fail "an installation that could not write its files succeeded"
fi
check "it says why" grep -q "installing Tavoro POS 1.2.0 failed: cannot write the program into" "$work/out"
check "the old version stays in use" [ "$(current)" = 1.1.0 ]
check "the new version's folder is not marked complete" [ ! -e "$root/1.2.0/.complete" ]
check "the old version is started again with the arguments after /ARGS" eventually started 1.1.0 again
check "it leaves its reason for the program" grep -Fqx "installing Tavoro POS 1.2.0 failed: cannot write the \
program into $root_w\\1.2.0" "$root/update-failed"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

step "a computer without the WebView2 runtime"
quit_program
win reg delete "$webview2_key" /f >/dev/null
if win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S >"$work/out" 2>&1; then
  fail "an installation without WebView2 succeeded"
fi
check "it says so in words" grep -Fq "Tavoro POS needs the Microsoft Edge WebView2 Runtime, which is not installed \
on this computer. Install it from https://developer.microsoft.com/microsoft-edge/webview2/ and run this installer \
again. Nothing was changed." "$work/out"
check "it changes nothing" unchanged 1.1.0 1.2.0
win reg add "$webview2_key" /v pv /d 120.0.2210.91 /f >/dev/null

step "an update that gives up tells the program, which does not run it again at quit"
# With the program's own installer start (/P /UPDATE /R /ARGS: a progress window on the display)
# on a computer without the runtime: no one is there to answer a message box.
starts_of() { grep -Fcx "$root_w\\$1" "$starts"; }
more_starts() { [ "$(starts_of "$1")" -gt "$2" ]; }
before=$(starts_of 1.1.0)
win start "$(to_windows "$work/pin.lnk")" >/dev/null 2>&1
check "a pin made before the update starts the version in use" eventually more_starts 1.1.0 "$before"
before=$(starts_of 1.1.0)
cp "$work/Tavoro-POS-1.2.0-x64-setup.exe" "$data/updates/"
update_w="$appdata_w\\com.tavoro.pos\\updates\\Tavoro-POS-1.2.0-x64-setup.exe"
win reg delete "$webview2_key" /f >/dev/null
tell "install $update_w"
check "the version in use is started again" eventually more_starts 1.1.0 "$before"
check "the installer ends by itself" eventually not setup_runs 1.2.0
check "it leaves the version and its reason, in the update's own words, for the program" outcome_is 1.2.0 \
  "installing Tavoro POS 1.2.0 failed: Tavoro POS needs the Microsoft Edge WebView2 Runtime, which is not \
installed on this computer. Install it from https://developer.microsoft.com/microsoft-edge/webview2/; until then \
Tavoro POS 1.1.0 stays in use. Nothing was changed."
check "the reason is in installer.log" grep -Fq "until then Tavoro POS 1.1.0 stays in use" "$root/installer.log"
tell "quit-with-update 1.2.0 $update_w"
check "quitting does not start the installer that gave up again" \
  eventually grep -qx "quit without installing 1.2.0" "$starts"
check "no installer runs" not setup_runs 1.2.0
win reg add "$webview2_key" /v pv /d 120.0.2210.91 /f >/dev/null

step "leftovers of interrupted installers are cleared by the next one"
# Each row: a folder an interrupted installer left (marked: it holds .complete, written last into
# a version folder), and what the next installer makes of it before anything else (this one then
# stops at the missing runtime, so that nothing else changes the folder).
leftovers='.staging-0.9.0 unmarked gone
.old-1.1.0 marked gone
.old-0.8.0 marked moved-to 0.8.0
.old-0.7.0 marked moved-to 0.7.0
0.7.0 unmarked replaced
0.6.0 unmarked gone
0.5.0 marked kept'
while read -r name marked expected target; do
  mkdir -p "$root/$name"
  echo "$name" >"$root/$name/copy"
  [ "$marked" = marked ] && echo "${name#.old-}" >"$root/$name/.complete"
done <<EOF
$leftovers
EOF
win reg delete "$webview2_key" /f >/dev/null
win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S >"$work/out" 2>&1
win reg add "$webview2_key" /v pv /d 120.0.2210.91 /f >/dev/null
copy_of() { cat "$root/$1/copy" 2>/dev/null; }
while read -r name marked expected target; do
  case $expected in
    gone) check "$name ($marked) is removed" [ ! -e "$root/$name" ] ;;
    kept) check "$name ($marked) is kept" [ "$(copy_of "$name")" = "$name" ] ;;
    moved-to) check "$name ($marked) is put back as $target" [ ! -e "$root/$name" ] && [ "$(copy_of "$target")" = "$name" ] ;;
    replaced) check "$name ($marked) gives way to its old copy" [ "$(copy_of "$name")" != "$name" ] ;;
  esac
done <<EOF
$leftovers
EOF
check "the version in use stays" [ -f "$root/1.1.0/tavoro_pos_desktop.exe" ] && [ "$(current)" = 1.1.0 ]
check "what was put back is in installer.log" grep -q "the copy of Tavoro POS 0.8.0 that an interrupted installer had \
moved aside was put back" "$root/installer.log"

step "an update keeps the choice of no start at login; two versions stay"
win "$work/Tavoro-POS-1.1.0-x64-setup.exe" /S /NOAUTOSTART >"$work/out" 2>&1 ||
  fail "reinstalling 1.1.0: $(cat "$work/out")"
check "/NOAUTOSTART removes the login entry" [ -z "$(reg_value "$run_key" "Tavoro POS")" ]
# A release that carries the WebView2 Runtime's bootstrapper, on a computer without the runtime.
mkdir -p "$work/with-bootstrapper"
TAVORO_RELEASE_WEBVIEW2_BOOTSTRAPPER="$(dirname "$stand_in")/stand_in_webview2_setup.exe" \
  sh "$source/installer/pack-windows.sh" "$work/payload-1.2.0" 1.2.0 com.tavoro.pos \
  "$work/with-bootstrapper/Tavoro-POS-1.2.0-x64-setup.exe" || fail "packing 1.2.0 with the bootstrapper"
win reg delete "$webview2_key" /f >/dev/null
win "$work/with-bootstrapper/Tavoro-POS-1.2.0-x64-setup.exe" /S /UPDATE >"$work/out" 2>&1 ||
  fail "updating to 1.2.0: $(cat "$work/out")"
check "the runtime's bootstrapper ran, for the user" [ "$(cat "$data/stand-in-webview2-setup.txt")" = "/silent /install" ]
check "the runtime is there" [ -n "$(reg_value "$webview2_key" pv)" ]
check "the version in use is 1.2.0" [ "$(current)" = 1.2.0 ]
check "the update keeps no login entry" [ -z "$(reg_value "$run_key" "Tavoro POS")" ]
check "the version before it stays" [ -d "$root/1.1.0" ]
check "older versions are removed" [ ! -e "$root/1.0.0" ]
check "the version is complete" [ "$(cat "$root/1.2.0/.complete")" = 1.2.0 ]
check "no staging folder is left" no_staging

step "no silent downgrade"
# An old setup file left in Downloads, run over a newer version that may have changed the database.
for switches in "/S" "/P /UPDATE /R /ARGS"; do
  # shellcheck disable=SC2086
  if win "$work/Tavoro-POS-1.1.0-x64-setup.exe" $switches >"$work/out" 2>&1; then
    fail "an older version was installed over a newer one with $switches"
  fi
  check "with $switches it says why" grep -Fq "failed: Tavoro POS 1.2.0 is installed, which is newer than 1.1.0" \
    "$work/out"
  check "with $switches the version in use stays" [ "$(current)" = 1.2.0 ]
done
check "the update that was refused is not started again at quit" outcome_is 1.1.0 "installing Tavoro POS 1.1.0 \
failed: Tavoro POS 1.2.0 is installed, which is newer than 1.1.0; an older version is only installed over it when \
someone says so (run this installer without /S or /P). Nothing was changed."
quit_program

step "a new version that does not come up gives the till back to the one before it"
# 1.3.0's program ends at once, without claiming its single instance.
if TAVORO_INSTALLER_START_WAIT=3 win "$work/Tavoro-POS-1.3.0-x64-setup.exe" /S /UPDATE /R /ARGS back \
  >"$work/out" 2>&1; then
  fail "an update whose program does not come up succeeded"
fi
check "it says why" grep -Fq "failed: Tavoro POS 1.3.0 did not start within 3 seconds; Tavoro POS 1.2.0 is in use again" \
  "$work/out"
check "the version before it is in use again" [ "$(current)" = 1.2.0 ]
check "Apps & features names it again" [ "$(reg_value "$uninstall_key" DisplayVersion)" = 1.2.0 ]
check "it is started with the arguments after /ARGS" eventually started 1.2.0 back
check "it leaves its reason for the program" outcome_is 1.3.0 \
  "installing Tavoro POS 1.3.0 failed: Tavoro POS 1.3.0 did not start within 3 seconds; Tavoro POS 1.2.0 is in use again"
quit_program

step "disk space: checked before anything changes, and no whole-payload file in %TEMP%"
# A small file system as a wine drive: the installation folder on it, then %TEMP% on it. Mounting
# needs root; without it these checks cannot run here.
small="$work/small"
mkdir -p "$small"
# winepath names drive C: by its link in the prefix's dosdevices folder.
drive_s="$(dirname "$(to_unix 'C:\')")/s:"
if mount -t tmpfs -o size=4m tavoro-installer-test "$small" 2>/dev/null && ln -sfn "$small" "$drive_s"; then
  if win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S "/D=S:\Tavoro" >"$work/out" 2>&1; then
    fail "an installation onto a drive without room succeeded"
  fi
  check "it says there is no room" grep -Fq "failed: there is not enough free space on S:\: Tavoro POS 1.2.0 needs" \
    "$work/out"
  check "it writes nothing there" [ -z "$(ls -A "$small")" ]
  check "the installation in use stays" [ "$(current)" = 1.2.0 ]
  # The program and its DLLs, unpacked, would not fit into a 4 MB %TEMP% in one piece.
  win reg add 'HKCU\Environment' /v TEMP /d 'S:\' /f >/dev/null
  win reg add 'HKCU\Environment' /v TMP /d 'S:\' /f >/dev/null
  win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S >"$work/out" 2>&1
  check "an installer unpacks each file to its place, so a small %TEMP% is enough (status $?)" [ $? -eq 0 ]
  check "the version is in use" [ "$(current)" = 1.2.0 ] && [ -f "$root/1.2.0/.complete" ]
  win reg delete 'HKCU\Environment' /v TEMP /f >/dev/null
  win reg delete 'HKCU\Environment' /v TMP /f >/dev/null
  rm -f "$drive_s"
  umount "$small"
else
  echo "skipped: the disk space checks need root to mount a small file system"
fi

step "uninstalling"
# As Apps & features and scripts run it quietly: the entry's QuietUninstallString, which waits for
# the uninstaller and returns its status (through a batch file, which runs the command as written).
uninstall() {
  printf '@echo off\r\n%s\r\nexit /b %%ERRORLEVEL%%\r\n' "$(reg_value "$uninstall_key" QuietUninstallString)" \
    >"$work/uninstall.bat"
  win cmd /c "$(to_windows "$work/uninstall.bat")"
}
in_use=$(current)
win "$root_w\\tavoro_pos_desktop.exe" via launcher >/dev/null 2>&1 &
check "the launcher starts the version in use with its own arguments" eventually started "$in_use" "via launcher"
if uninstall >"$work/out" 2>&1; then
  fail "uninstalling the running program succeeded"
fi
check "it says the program runs" grep -q "Tavoro POS is running; quit it first" "$work/out"
check "it removes nothing while the program runs" [ -d "$root/1.2.0" ]
check "it keeps the record of the version in use" [ "$(current)" = "$in_use" ]
quit_program
uninstall >"$work/out" 2>&1 || fail "uninstalling: $(cat "$work/out")"
check "the versions are removed" [ -z "$(ls "$root" 2>/dev/null | grep '^[0-9]')" ]
check "the Start menu entry is removed" [ ! -e "$shortcut" ]
check "the Apps & features entry is removed" not reg_key_exists "$uninstall_key"
check "the record of the version in use is removed" not reg_key_exists "$state_key"
check "the data folder is left" [ "$(cat "$data/pos.sqlite3")" = "till data" ]
check "the downloaded updates are left" [ -f "$data/updates/Tavoro-POS-1.1.0-x64-setup.exe" ]
check "the uninstaller says where the data stays" grep -Fq "Tavoro POS was removed. The data folder \
$appdata_w\\com.tavoro.pos was left in place" "$work/out"
step "an update keeps the installation folder given with /D=; installer.log is UTF-8"
# A folder named as a user's might be ("C:\Users\Жанна Zoë"), given to the first installation, unquoted
# and last as NSIS wants it (through cmd, which passes it as it is written).
custom_w='C:\Жанна Zoë\Tavoro POS'
custom="$(to_unix 'C:\')/Жанна Zoë/Tavoro POS"
LC_ALL=C.UTF-8 win cmd /c "$(to_windows "$work/Tavoro-POS-1.0.0-x64-setup.exe") /S /NOAUTOSTART /D=$custom_w" \
  >"$work/out" 2>&1 || fail "installing 1.0.0 into $custom_w: $(cat "$work/out")"
win "$work/Tavoro-POS-1.1.0-x64-setup.exe" /S >"$work/out" 2>&1 || fail "updating to 1.1.0: $(cat "$work/out")"
check "the update goes into the folder of the first installation" [ -f "$custom/1.1.0/tavoro_pos_desktop.exe" ]
check "nothing goes into the default folder" [ ! -e "$root" ]
check "installer.log names the folder in UTF-8" grep -Fq "installing Tavoro POS 1.1.0 into $custom_w (previous: 1.0.0)" \
  "$custom/installer.log"
# As the entry's quiet command does it (a batch file would not keep the folder's name whole).
cp "$custom/uninstall.exe" "$work/uninstall-copy.exe"
LC_ALL=C.UTF-8 win cmd /c "$(to_windows "$work/uninstall-copy.exe") /S _?=$custom_w" >"$work/out" 2>&1 ||
  fail "uninstalling from $custom_w: $(cat "$work/out")"
check "the uninstaller removes that folder" [ ! -e "$custom" ]

step "the real program, released (signed with a throw-away certificate), installed and started"
# The tests' stand-in python.exe as the till server's Windows Python runtime.
mkdir -p "$work/windows-python"
cp "$test_child" "$work/windows-python/python.exe"
release=${TAVORO_TEST_PROGRAM_VERSION:?the version the tree built the program as}
if TAVORO_RELEASE_WINDOWS_PROGRAM="$program_folder" TAVORO_RELEASE_WINDOWS_PYTHON="$work/windows-python" \
  TAVORO_DIST="$work/dist" sh "$source/scripts/release-windows" 99.0.0 >"$work/out" 2>&1; then
  fail "a program built as another version was released as 99.0.0"
fi
check "release-windows names the program's own version and identifier" grep -Fq "was built as $release for \
com.tavoro.pos, not as 99.0.0 for com.tavoro.pos" "$work/out"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tavoro POS test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/signing-key.pem" -out "$work/signing-cert.pem" 2>/dev/null ||
  fail "making a throw-away certificate"
TAVORO_RELEASE_SIGN_CERT="$work/signing-cert.pem" TAVORO_RELEASE_SIGN_KEY="$work/signing-key.pem" \
  TAVORO_RELEASE_WINDOWS_PROGRAM="$program_folder" TAVORO_RELEASE_WINDOWS_PYTHON="$work/windows-python" \
  TAVORO_DIST="$work/dist" sh "$source/scripts/release-windows" "$release" >"$work/out" 2>&1 ||
  fail "release-windows: $(cat "$work/out")"
setup="$work/dist/Tavoro-POS-$release-x64-setup.exe"
# No start at login: the prefix is used again by the next run, whose first wine command would
# start this program at login and find it holding the instance.
win "$setup" /S /NOAUTOSTART >"$work/out" 2>&1 || fail "installing the release: $(cat "$work/out")"
check "the version in use is the release's" [ "$(current)" = "$release" ]
for file in tavoro_pos_desktop.exe WebView2Loader.dll libgcrypt-20.dll libgpg-error-0.dll release-key.pem \
  icons/tavoro-pos.ico python/python.exe app/manage.py app/system-requirements.txt; do
  check "the release installs $file" [ -f "$root/$release/$file" ]
done
check "the release carries the SDK's WebView2Loader.dll with Microsoft's own signature" \
  cmp -s "$root/$release/WebView2Loader.dll" "$program_folder/WebView2Loader.dll"
signed_by_test() { osslsigncode verify -CAfile "$work/signing-cert.pem" -in "$1" >/dev/null 2>&1; }
for file in "$setup" "$root/uninstall.exe" "$root/tavoro_pos_desktop.exe" "$root/$release/tavoro_pos_desktop.exe" \
  "$root/$release/libgcrypt-20.dll" "$root/$release/libgpg-error-0.dll" "$root/$release/python/python.exe"; do
  check "$(basename "$file") carries a valid signature" signed_by_test "$file"
done
# The stand-in web view in the SDK loader's place, so that the program's window can be seen and
# the pages it navigates to are recorded; the stand-in python.exe migrates and serves as the till
# server; the data folder holds a real SQLite database, which is snapshot before the migration.
cp "$stand_in_loader" "$root/$release/WebView2Loader.dll"
printf 'migrate\nserve\n' >"$root/$release/app/tavoro-commands.txt"
rm -f "$data/pos.sqlite3"
python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).executescript("CREATE TABLE sale(total TEXT);")' \
  "$data/pos.sqlite3"
navigations="$(to_unix "$local_w")/com.tavoro.pos/WebView2/stand-in-navigations.txt"
rm -f "$navigations"
win start "$(to_windows "$shortcut")" >/dev/null 2>&1
check "the installed program shows its window" eventually window_shown || eventually window_shown
window_shown && check "its window covers the screen" covers_screen "$(main_window)" 1024 768
check "the installed program wrote its start into shell.log" grep -q "\[INFO\] Tavoro POS .* starting" \
  "$data/logs/shell.log"
till_up() { grep -q "\[INFO\] the till is up on port" "$data/logs/shell.log"; }
check "it reached the till: shell.log says the till is up" eventually till_up || eventually till_up
check "its web view went to the till's launch address" \
  grep -Eq '^http://127\.0\.0\.1:[0-9]+/launch/\?s=[0-9a-f]+$' "$navigations"
snapshot_taken() { ls "$data/backups/"*-*.sqlite3 >/dev/null 2>&1; }
check "the database was snapshot before the migration" snapshot_taken
step "done"

[ $failures -eq 0 ] && echo "all Windows installer checks passed"
exit $((failures > 0))

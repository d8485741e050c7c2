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
  "$run" --stop
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
step_started=$(date +%s.%N)
step() {
  now=$(date +%s.%N)
  awk -v name="$step_name" -v a="$step_started" -v b="$now" 'BEGIN { printf "%-66s %6.1f s\n", name, b - a }'
  step_name=$1
  step_started=$now
}
step_name="setting up the prefix and the display"

# The program's instance folder follows XDG_RUNTIME_DIR, which wine passes on from Linux; on
# Windows it is the data folder, where the installer looks for the program's mutex.
unset XDG_RUNTIME_DIR TAVORO_INSTALLER_WAIT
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
# make_installer VERSION: Tavoro-POS-VERSION-x64-setup.exe with the stand-in as the program.
make_installer() {
  payload="$work/payload-$1"
  mkdir -p "$payload/app" "$payload/python" "$payload/icons"
  x86_64-w64-mingw32-strip -o "$payload/tavoro_pos_desktop.exe" "$stand_in"
  cp "$(dirname "$stand_in")"/libgcrypt-20.dll "$(dirname "$stand_in")"/libgpg-error-0.dll "$payload/"
  cp "$source/config/icons/icon.ico" "$payload/icons/tavoro-pos.ico"
  head -c 200000 /dev/urandom >"$payload/app/filler"
  echo "stand-in" >"$payload/python/python.exe"
  sh "$source/installer/pack-windows.sh" "$payload" "$1" com.tavoro.pos "$work/Tavoro-POS-$1-x64-setup.exe" ||
    fail "packing $1"
}
for version in 1.0.0 1.1.0 1.2.0; do make_installer $version; done

step "installing without questions (/S)"
win "$work/Tavoro-POS-1.0.0-x64-setup.exe" /S >"$work/out" 2>&1 || fail "installing 1.0.0: $(cat "$work/out")"
check "the version in use is 1.0.0" [ "$(current)" = 1.0.0 ]
check "the program is in its version folder" [ -f "$root/1.0.0/tavoro_pos_desktop.exe" ]
check "its DLLs are beside it" [ -f "$root/1.0.0/libgcrypt-20.dll" ]
check "no staging folder is left" no_staging
check "the Start menu entry is there" [ -f "$shortcut" ]
check "the login entry starts the version in use" \
  [ "$(reg_value "$run_key" "Tavoro POS")" = "\"$root_w\\1.0.0\\tavoro_pos_desktop.exe\"" ]
check "Apps & features names Tavoro POS" [ "$(reg_value "$uninstall_key" DisplayName)" = "Tavoro POS" ]
check "Apps & features has the version" [ "$(reg_value "$uninstall_key" DisplayVersion)" = 1.0.0 ]
check "Apps & features has the uninstaller" \
  [ "$(reg_value "$uninstall_key" UninstallString)" = "\"$root_w\\uninstall.exe\"" ]
check "the uninstaller is there" [ -f "$root/uninstall.exe" ]
check "the installer log tells the story" grep -q "Tavoro POS 1.0.0 is current" "$root/installer.log"

step "starting the program from the Start menu"
win start "$(to_windows "$shortcut")" >/dev/null 2>&1
check "the Start menu entry starts the installed program" eventually started 1.0.0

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
tell "install $appdata_w\\com.tavoro.pos\\updates\\Tavoro-POS-1.1.0-x64-setup.exe"
check "the new version is started" eventually started 1.1.0
check "the old program ended without failing to start the installer" not grep -q "could not start" "$starts"
check "the version in use is 1.1.0" [ "$(current)" = 1.1.0 ]
check "the installer waited for the program" grep -q "waiting for Tavoro POS to end" "$root/installer.log"
check "the old version is kept beside it" [ -f "$root/1.0.0/tavoro_pos_desktop.exe" ]
check "the login entry follows the update" \
  [ "$(reg_value "$run_key" "Tavoro POS")" = "\"$root_w\\1.1.0\\tavoro_pos_desktop.exe\"" ]
check "Apps & features has the new version" [ "$(reg_value "$uninstall_key" DisplayVersion)" = 1.1.0 ]
check "the data folder's file is still there" [ "$(cat "$data/pos.sqlite3")" = "till data" ]

step "an update that the running program does not let go"
if TAVORO_INSTALLER_WAIT=2 win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S /UPDATE /R /ARGS late >"$work/out" 2>&1; then
  fail "an update beside the running program succeeded"
fi
check "it says the program did not end" grep -q "Tavoro POS 1.1.0 did not end within 2 seconds" "$work/out"
check "it changes nothing" unchanged 1.1.0 1.2.0
check "it starts no second program" not started 1.1.0 late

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
held="$root_w\\.staging-1.2.0\\app\\filler"
"$run" "$stand_in" --hold "$held" &
holder=$!
eventually [ -e "$(to_unix "$held").held" ] || fail "the file was not held"
if win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S /UPDATE /R /ARGS again >"$work/out" 2>&1; then
  fail "an installation that could not write its files succeeded"
fi
check "it says why" grep -q "installing Tavoro POS 1.2.0 failed: cannot write the program into" "$work/out"
check "the old version stays in use" [ "$(current)" = 1.1.0 ]
check "the new version gets no folder" [ ! -e "$root/1.2.0" ]
check "the old version is started again with the arguments after /ARGS" eventually started 1.1.0 again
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

step "an update keeps the choice of no start at login; two versions stay"
win "$work/Tavoro-POS-1.1.0-x64-setup.exe" /S /NOAUTOSTART >"$work/out" 2>&1 ||
  fail "reinstalling 1.1.0: $(cat "$work/out")"
check "/NOAUTOSTART removes the login entry" [ -z "$(reg_value "$run_key" "Tavoro POS")" ]
win "$work/Tavoro-POS-1.2.0-x64-setup.exe" /S /UPDATE >"$work/out" 2>&1 || fail "updating to 1.2.0: $(cat "$work/out")"
check "the version in use is 1.2.0" [ "$(current)" = 1.2.0 ]
check "the update keeps no login entry" [ -z "$(reg_value "$run_key" "Tavoro POS")" ]
check "the version before it stays" [ -d "$root/1.1.0" ]
check "older versions are removed" [ ! -e "$root/1.0.0" ]
check "the staging folder the failed installation left is gone" no_staging

step "uninstalling"
# In place (_?=, unquoted and last, as NSIS wants it), so that its exit status and words are seen:
# through a batch file, which passes the command line as it is written.
uninstall() {
  printf '@echo off\r\n"%s\\uninstall.exe" /S _?=%s\r\nexit /b %%ERRORLEVEL%%\r\n' "$root_w" "$root_w" \
    >"$work/uninstall.bat"
  win cmd /c "$(to_windows "$work/uninstall.bat")"
}
win "$root_w\\1.2.0\\tavoro_pos_desktop.exe" &
eventually started 1.2.0 || fail "1.2.0 did not start"
if uninstall >"$work/out" 2>&1; then
  fail "uninstalling the running program succeeded"
fi
check "it says the program runs" grep -q "Tavoro POS is running; quit it first" "$work/out"
check "it removes nothing while the program runs" [ -d "$root/1.2.0" ]
check "it keeps the record of the version in use" [ "$(current)" = 1.2.0 ]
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
step "the real program, released, installed and started"
# The tests' stand-in python.exe as the till server's Windows Python runtime.
mkdir -p "$work/windows-python"
cp "$test_child" "$work/windows-python/python.exe"
TAVORO_RELEASE_WINDOWS_PROGRAM="$program_folder" TAVORO_RELEASE_WINDOWS_PYTHON="$work/windows-python" \
  TAVORO_DIST="$work/dist" sh "$source/scripts/release-windows" 2.0.0 >"$work/out" 2>&1 ||
  fail "release-windows: $(cat "$work/out")"
# No start at login: the prefix is used again by the next run, whose first wine command would
# start this program at login and find it holding the instance.
win "$work/dist/Tavoro-POS-2.0.0-x64-setup.exe" /S /NOAUTOSTART >"$work/out" 2>&1 ||
  fail "installing the release: $(cat "$work/out")"
check "the version in use is the release's" [ "$(current)" = 2.0.0 ]
for file in tavoro_pos_desktop.exe WebView2Loader.dll libgcrypt-20.dll libgpg-error-0.dll release-key.pem \
  icons/tavoro-pos.ico python/python.exe app/manage.py app/system-requirements.txt; do
  check "the release installs $file" [ -f "$root/2.0.0/$file" ]
done
check "the release carries the SDK's WebView2Loader.dll" \
  cmp -s "$root/2.0.0/WebView2Loader.dll" "$program_folder/WebView2Loader.dll"
# The stand-in web view in the SDK loader's place, so that the program's window can be seen and
# the pages it navigates to are recorded; the stand-in python.exe migrates and serves as the till
# server; the data folder holds a real SQLite database, which is snapshot before the migration.
cp "$stand_in_loader" "$root/2.0.0/WebView2Loader.dll"
printf 'migrate\nserve\n' >"$root/2.0.0/app/tavoro-commands.txt"
rm -f "$data/pos.sqlite3"
python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).executescript("CREATE TABLE sale(total TEXT);")' \
  "$data/pos.sqlite3"
win start "$(to_windows "$shortcut")" >/dev/null 2>&1
check "the installed program shows its window" eventually window_shown || eventually window_shown
window_shown && check "its window covers the screen" covers_screen "$(main_window)" 1024 768
check "the installed program wrote its start into shell.log" grep -q "\[INFO\] Tavoro POS .* starting" \
  "$data/logs/shell.log"
till_up() { grep -q "\[INFO\] the till is up on port" "$data/logs/shell.log"; }
check "it reached the till: shell.log says the till is up" eventually till_up || eventually till_up
check "its web view went to the till's launch address" \
  grep -Eq '^http://127\.0\.0\.1:[0-9]+/launch/\?s=[0-9a-f]+$' "$data/webview/stand-in-navigations.txt"
snapshot_taken() { ls "$data/backups/"*-*.sqlite3 >/dev/null 2>&1; }
check "the database was snapshot before the migration" snapshot_taken
step "done"

[ $failures -eq 0 ] && echo "all Windows installer checks passed"
exit $((failures > 0))

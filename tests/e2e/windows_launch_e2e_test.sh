#!/bin/sh
# usage: windows_launch_e2e_test.sh SOURCE_FOLDER WINE_RUN PROGRAM_FOLDER STAND_IN_LOADER STAND_IN_PYTHON
#                                   UPDATE_BUILD CMAKE BUILD_TYPE [COMPILER_LAUNCHER]
# The real Windows program of this tree (PROGRAM_FOLDER) under wine, from its start to the till
# page, in the wine prefix of WINE_RUN, whose system32 has SQLite: the stand-in python.exe
# (STAND_IN_PYTHON, tests/support/stand_in_python_win.cc) migrates and serves as the till server,
# and the stand-in WebView2Loader.dll (STAND_IN_LOADER) records each page the program navigates
# to, since the real runtime cannot run under wine. A first start with a database, a failing
# migration, the till server ended by force, a second start, the program ended by force, and the
# tray's Exit (on a private Xvfb display: wine shows a tray icon only there).
# Then the update handed over: the program built again into UPDATE_BUILD (with CMAKE, as the tree
# was) for a release host on loopback with a test release key, installed with its installer, finds
# a signed release of the tree's program there, downloads and verifies it, and on the page's
# update_restart starts its installer and ends; the installer waits for it, and the new version
# comes up. Each step prints how long it took.
set -u
source=$1
run=$2
program_folder=$3
stand_in_loader=$4
stand_in_python=$5
update_build=$6
cmake=$7
build_type=$8
launcher=${9:-}
work=$(mktemp -d)
failures=0
program_pid=''
server_pid=''
xvfb=''

. "$source/tests/support/wine_display_checks.sh"
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  "$run" --stop
  rm -rf "$work"
}
trap cleanup EXIT
step_name="setting up the prefix and the display"
start_display 1024 768

# The program's instance folder follows XDG_RUNTIME_DIR, which wine passes on from Linux.
unset XDG_RUNTIME_DIR
win() { "$run" "$@"; }
to_unix() { win winepath -u "$1" | tr -d '\r'; }
to_windows() { win winepath -w "$1" | tr -d '\r'; }
sql() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])' "$@"; }
# Twice the limit of `eventually`: a start under wine with a migration takes its time.
eventually_long() { eventually "$@" || eventually "$@"; }

# The program in a folder of its own, as an installation lays it out.
program="$work/Tavoro POS"
mkdir -p "$program/python" "$program/app"
cp "$program_folder/tavoro_pos_desktop.exe" "$program_folder"/*.dll "$program/"
cp "$stand_in_loader" "$program/WebView2Loader.dll"
cp "$stand_in_python" "$program/python/python.exe"
program_w=$(to_windows "$program/tavoro_pos_desktop.exe")
data=$(to_unix "$(win cmd /c echo %APPDATA% | tr -d '\r')")/com.tavoro.pos
log="$data/logs/shell.log"
# The web view's own folder, on this computer only.
local_w=$(win cmd /c echo %LOCALAPPDATA% | tr -d '\r')
web_view_folder="$(to_unix "$local_w")/com.tavoro.pos/WebView2"
navigations="$web_view_folder/stand-in-navigations.txt"
rm -rf "$data"
rm -f "$web_view_folder"/stand-in-*
mkdir -p "$data"
python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).executescript(sys.argv[2])' "$data/pos.sqlite3" \
  "CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('before');"

logged() { grep -Fq "$1" "$log" 2>/dev/null; }
logged_times() { cat "$log" 2>/dev/null | grep -Fc "$1" || true; }
went_to() { grep -Eq "$1" "$navigations" 2>/dev/null; }
went_to_times() { cat "$navigations" 2>/dev/null | grep -Ec "$1" || true; }
till_up_times() { logged_times "[INFO] the till is up on port"; }
till_port() { sed -n 's/.*\[INFO\] the till is up on port \([0-9]*\).*/\1/p' "$log" | tail -n 1; }
answers() { curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$1/till/"; }
not() { ! "$@"; }
more_till_ups() { [ "$(till_up_times)" -gt "$1" ]; }
# program_ends_with_0 WHAT: the program started in the background ends once WHAT asked it to,
# with 0.
program_ends_with_0() {
  ends_with_0 "$program_pid" "$1" 120
  program_pid=''
}
# page_calls ORIGIN COMMAND ARGUMENTS: a document of ORIGIN calls COMMAND with the ARGUMENTS' JSON,
# as its bridge script's request carries them, through the stand-in web view.
page_calls() {
  printf '%s %s %s\n' "$1" "$2" "$3" >"$web_view_folder/calls.tmp"
  mv "$web_view_folder/calls.tmp" "$web_view_folder/stand-in-calls.txt"
}
launch_page='^http://127\.0\.0\.1:[0-9]+/launch/\?s=[0-9a-f]{64}$'
# start: the program, in the background; its wine process's id in program_pid.
start() { win "$program_w" >/dev/null 2>&1 & program_pid=$!; }
# windows_id NAME: the Windows id of a running process of that program (wine's tasklist lists
# nothing; its wmic answers in UTF-16).
windows_id() {
  win wmic process get Name,ProcessId 2>/dev/null | iconv -f UTF-16 -t UTF-8 | tr -d '\r' |
    awk -v name="$1" '$1 == name { print $2 }' | head -n 1
}
server_id() { windows_id python.exe; }
no_server() { [ -z "$(server_id)" ]; }
till_up_twice() { [ "$(till_up_times)" -ge 2 ]; }
launched_twice() { [ "$(went_to_times "$launch_page")" -ge 2 ]; }

step "the first start with a database"
printf 'migrate\nserve\n' >"$program/app/tavoro-commands.txt"
start
check "the till comes up" eventually_long logged "[INFO] the till is up on port"
check "the database choice is logged" logged "[INFO] database choice is Local"
snapshot=$(ls "$data/backups/"*.sqlite3 2>/dev/null | head -n 1)
check "a snapshot is in backups" [ -n "$snapshot" ]
check "Python's sqlite3 reads the snapshot" [ "$(sql "${snapshot:-none}" "SELECT group_concat(x) FROM t")" = before ]
check "the migration ran" [ "$(sql "$data/pos.sqlite3" "SELECT count(*) FROM stand_in_migration")" = 1 ]
environment="$program/app/migration-environment.txt"
for variable in POS_DATABASE_URL=sqlite:/// POS_LAUNCH_SECRET= POS_SHELL_RESTART_URL=http://127.0.0.1: \
  POS_LOG_DIR= POS_BACKUP_DIR= CLOUD_TOKEN_STORE=dpapi; do
  check "the migration got $variable" grep -q "^$variable" "$environment"
done
check "the web view went to the launch address" went_to "$launch_page"
port=$(till_port)
check "the till server answers on its port" answers "${port:-0}"

step "the till server ended by force"
check "the stand-in records a sale" curl -sf -o /dev/null --max-time 5 "http://127.0.0.1:${port:-0}/sale"
server=$(server_id)
check "the till server runs" [ -n "$server" ]
win taskkill /F /PID "${server:-0}" >/dev/null 2>&1
check "the restarting page is shown" eventually_long went_to '^tavoro://pages\.invalid/restarting\.html'
check "a new server brings the till back" eventually_long till_up_twice
check "the web view went to the launch address again" eventually launched_twice
# The kept log's path as Windows writes it, single backslashes.
kept_path_plain() {
  line=$(grep -F "the till server's log of this fault is kept as" "$log" | head -n 1)
  case $line in *'\\'*) false ;; *'\com.tavoro.pos\logs\daphne-fault.log') true ;; *) false ;; esac
}
check "the kept server log is named as the path it is" kept_path_plain
check "the sale is still in the database" [ "$(sql "$data/pos.sqlite3" "SELECT count(*) FROM stand_in_sale")" = 1 ]

step "a second start hands over and ends with 0"
timeout 120 "$run" "$program_w" >/dev/null 2>&1
check "the second start ends with 0" [ $? -eq 0 ]

step "the program ended by force ends its till server through the job"
port=$(till_port)
program_id=$(windows_id tavoro_pos_desktop.exe)
check "the program runs" [ -n "$program_id" ]
win taskkill /F /PID "${program_id:-0}" >/dev/null 2>&1
check "its till server no longer answers" eventually not answers "${port:-0}"
check "no till server is left" eventually no_server
wait "$program_pid" 2>/dev/null
program_pid=''

step "the tray's Exit: the exit page, whose quit stops the server"
printf 'migrate\nserve\n' >"$program/app/tavoro-commands.txt"
ups=$(till_up_times)
stops=$(logged_times "[INFO] the server was stopped")
start
check "the till comes up" eventually_long more_till_ups "$ups"
port=$(till_port)
check "the window is shown" eventually window_shown
window=$(main_window)
check "the tray icon is shown" eventually tray_shown
exit_page_shown() { went_to "^http://127\.0\.0\.1:${port:-0}/pos/exit/$"; }
# Synthesised clicks can miss a menu that a busy machine shows late: the menu is opened again,
# at most three times, while the exit page is not reached.
attempts=0
while tray_shown && [ -n "$window" ] && [ $attempts -lt 3 ] && ! exit_page_shown; do
  attempts=$((attempts + 1))
  x xdotool key Escape
  open_tray_menu "$window" 384
  menu=$(head -n 1 "$work/opened")
  # Exit is the menu's last item.
  [ -n "$menu" ] && click_last_menu_item "$menu"
  n=0
  while [ $n -lt 50 ] && ! exit_page_shown; do n=$((n + 1)); sleep 0.1; done
done
check "Exit in the tray's menu opens the till's exit page (attempts: $attempts)" exit_page_shown
# The exit page closes the day and asks the shell to quit.
page_calls "http://127.0.0.1:${port:-0}" app_quit '{}'
check "the program hears the page ask to quit" eventually logged "[INFO] the page asked the shell to quit"
program_ends_with_0 "the exit page's quit"
check "it stopped the till server" [ "$(logged_times "[INFO] the server was stopped")" -gt "$stops" ]
check "its till server no longer answers" not answers "${port:-0}"
check "no till server is left" no_server

step "a failing migration"
printf 'serve\nmigrate\nerr\n7\nexit\n1\n' >"$program/app/tavoro-commands.txt"
start
check "the error page is shown" eventually_long went_to '^tavoro://pages\.invalid/error\.html'
newest=$(ls "$data/backups/"*.sqlite3 | sort | tail -n 1)
check "the database is the snapshot again" cmp -s "$newest" "$data/pos.sqlite3"
program_id=$(windows_id tavoro_pos_desktop.exe)
win taskkill /F /PID "${program_id:-0}" >/dev/null 2>&1
wait "$program_pid" 2>/dev/null
program_pid=''
step "building the program for a release host on loopback"
# The release host: a test authority, a release key of this run, the loopback HTTPS server.
host="$work/release-host"
mkdir -p "$host/served"
sh "$source/tests/support/test_authority.sh" "$host/ca" || fail "making the test authority"
openssl genpkey -algorithm ed25519 -out "$host/release-private.pem" 2>/dev/null &&
  openssl pkey -in "$host/release-private.pem" -pubout -out "$host/release-key.pem" || fail "making a release key"
python3 "$source/tests/support/https_server.py" "$host/ca/server.pem" "$host/ca/server.key" "$host/served" \
  >"$host/port" 2>"$host/server.log" &
server_pid=$!
check "the release host listens" eventually [ -s "$host/port" ]
release_port=$(head -n 1 "$host/port")
# The version the tree built; the release offers the next major one.
installed=$(sed -n 's/.*Tavoro POS \([^ ]*\) starting.*/\1/p' "$log" | head -n 1)
offered="$((${installed%%.*} + 1)).0.0"
# A build beside the tree, as the tree was configured, so that the compiler cache serves what the
# release settings do not change.
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$source")} CCACHE_NOHASHDIR=true "$cmake" -S "$source" -B "$update_build" -G Ninja \
  ${launcher:+"-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher" "-DCMAKE_C_COMPILER_LAUNCHER=$launcher"} \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE="$build_type" \
  -DTAVORO_VERSION="$installed" \
  -DTAVORO_RELEASE_HOST="127.0.0.1:$release_port" -DTAVORO_RELEASE_KEY_FILE="$host/release-key.pem" \
  -DTAVORO_RELEASE_CA_FILE="$host/ca/ca.pem" >"$work/update-build.log" 2>&1 &&
  CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$source")} CCACHE_NOHASHDIR=true "$cmake" --build "$update_build" \
    --target tavoro_pos_desktop >>"$work/update-build.log" 2>&1 ||
  {
    fail "building the program for the release host: $(tail -n 20 "$work/update-build.log")"
    step "done"
    exit 1
  }

step "packing two versions, the older one installed"
root_w="$local_w\\Programs\\Tavoro POS"
root=$(to_unix "$root_w")
state_key='HKCU\Software\Tavoro POS'
webview2_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
win reg delete "$state_key" /f >/dev/null 2>&1
win reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavoro POS' /f >/dev/null 2>&1
win reg add "$webview2_key" /v pv /d 120.0.2210.91 /f >/dev/null
rm -rf "$root"
current() {
  win reg query "$state_key" /v Current 2>/dev/null | tr -d '\r' | awk '$1 == "Current" { print $3 }'
}
# pack VERSION PROGRAM_FOLDER: the installer of VERSION with the program of PROGRAM_FOLDER, laid
# out for this test: the stand-in web view and python.exe, and a till server that serves.
pack() {
  payload="$work/payload-$1"
  mkdir -p "$payload/python" "$payload/app" "$payload/icons"
  # Without their debugging information, which is slow to compress.
  for file in "$2/tavoro_pos_desktop.exe" "$2/tavoro_launcher.exe" "$2"/*.dll; do
    x86_64-w64-mingw32-strip -o "$payload/$(basename "$file")" "$file"
  done
  x86_64-w64-mingw32-strip -o "$payload/WebView2Loader.dll" "$stand_in_loader"
  x86_64-w64-mingw32-strip -o "$payload/python/python.exe" "$stand_in_python"
  cp "$source/config/icons/icon.ico" "$payload/icons/tavoro-pos.ico"
  printf 'migrate\nserve\n' >"$payload/app/tavoro-commands.txt"
  sh "$source/installer/pack-windows.sh" "$payload" "$1" com.tavoro.pos "$work/Tavoro-POS-$1-x64-setup.exe" ||
    fail "packing $1"
}
pack "$installed" "$update_build/shell"
pack "$offered" "$program_folder"
# Without the installed version every step after this one would only wait out its limits: the test
# ends here, with the installer's status and what it and wine said.
installing=0
win "$work/Tavoro-POS-$installed-x64-setup.exe" /S /NOAUTOSTART >"$work/out" 2>&1 || installing=$?
if [ "$installing" -ne 0 ]; then
  fail "installing $installed (exit status $installing): $(cat "$work/out")"
  step "done"
  exit 1
fi
check "the version in use is $installed" [ "$(current)" = "$installed" ]

step "the update handed over by the program"
# The release: the tree's own program as the next version, in a manifest signed with the release key.
setup="Tavoro-POS-$offered-x64-setup.exe"
cp "$work/$setup" "$host/served/"
python3 - "$host/release-private.pem" "$host/served/$setup" "$offered" \
  "https://127.0.0.1:$release_port/files/$setup" "$host/served/latest.json" <<'EOF' || fail "signing the manifest"
import base64, datetime, hashlib, json, sys
from cryptography.hazmat.primitives import serialization
key_file, setup, version, url, out = sys.argv[1:]
key = serialization.load_pem_private_key(open(key_file, 'rb').read(), None)
data = open(setup, 'rb').read()
now = datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')
manifest = {'schema_version': 1, 'channel': 'stable', 'version': version, 'min_supported': '0.0.0',
            'published_at': now, 'notes_url': 'https://127.0.0.1/notes',
            'windows': {'url': url, 'size': len(data), 'sha256': hashlib.sha256(data).hexdigest()}}
# The canonical form of a manifest of plain texts and whole numbers: keys sorted, no spaces.
canonical = json.dumps(manifest, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
manifest['signature'] = base64.b64encode(key.sign(canonical.encode('utf-8'))).decode('ascii')
open(out, 'w').write(json.dumps(manifest, indent=2))
EOF
starts_before=$(logged_times "Tavoro POS $installed starting")
till_ups_before=$(till_up_times)
win "$root_w\\$installed\\tavoro_pos_desktop.exe" >/dev/null 2>&1 &
program_pid=$!
check "the installed program checks the release host and verifies the download" \
  eventually_long logged "[INFO] update: $offered downloaded and verified"
check "the download is in the data folder's updates" cmp -s "$data/updates/$setup" "$host/served/$setup"
check "its till comes up" eventually_long more_till_ups "$till_ups_before"
port=$(till_port)
# The till page asks for the update.
page_calls "http://127.0.0.1:${port:-0}" update_restart '{}'
check "the program hears the page ask" eventually logged "[INFO] the page asked to restart for the update"
check "the program starts the downloaded installer" logged "[INFO] update: installing $offered from"
program_ends_with_0 "the update's restart"
check "the installer waited for the program" eventually grep -q "waiting for Tavoro POS to end" "$root/installer.log"
in_use_is() { [ "$(current)" = "$1" ]; }
check "the installer makes $offered the version in use" eventually in_use_is "$offered"
check "the installer starts it" eventually grep -q "starting Tavoro POS $offered" "$root/installer.log"
# wine's wmic names no program's path: the till server the new version starts, from its own
# folder, says where it runs.
check "the new version starts its own till server" eventually_long [ -s "$root/$offered/app/migration-environment.txt" ]
more_starts() { [ "$(logged_times "Tavoro POS $installed starting")" -gt "$((starts_before + 1))" ]; }
check "the new version writes its start into shell.log" eventually_long more_starts
check "the new version's till comes up" eventually_long more_till_ups "$((till_ups_before + 1))"
program_id=$(windows_id tavoro_pos_desktop.exe)
win taskkill /F /PID "${program_id:-0}" >/dev/null 2>&1
check "no till server is left" eventually no_server
step "done"

[ $failures -eq 0 ] && echo "all Windows launch checks passed"
exit $((failures > 0))

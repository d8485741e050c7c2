#!/bin/sh
# usage: windows_launch_e2e_test.sh SOURCE_FOLDER WINE_RUN PROGRAM_FOLDER STAND_IN_LOADER STAND_IN_PYTHON
# The real Windows program of this tree (PROGRAM_FOLDER) under wine, from its start to the till
# page, in the wine prefix of WINE_RUN, whose system32 has SQLite: the stand-in python.exe
# (STAND_IN_PYTHON, tests/support/stand_in_python_win.cc) migrates and serves as the till server,
# and the stand-in WebView2Loader.dll (STAND_IN_LOADER) records each page the program navigates
# to, since the real runtime cannot run under wine. A first start with a database, a failing
# migration, the till server ended by force, a second start, and the program ended by force.
# Each step prints how long it took.
set -u
source=$1
run=$2
program_folder=$3
stand_in_loader=$4
stand_in_python=$5
work=$(mktemp -d)
failures=0
program_pid=''

. "$source/tests/support/wine_display_checks.sh"
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  "$run" --stop
  rm -rf "$work"
}
trap cleanup EXIT
step_name="setting up the prefix"

# The program's instance folder follows XDG_RUNTIME_DIR, which wine passes on from Linux.
unset XDG_RUNTIME_DIR
win() { "$run" "$@"; }
to_unix() { win winepath -u "$1" | tr -d '\r'; }
to_windows() { win winepath -w "$1" | tr -d '\r'; }
sql() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])' "$@"; }
# Twice the 30 s of `eventually`: a start under wine with a migration takes its time.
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
navigations="$(to_unix "$(win cmd /c echo %LOCALAPPDATA% | tr -d '\r')")/com.tavoro.pos/WebView2/stand-in-navigations.txt"
rm -rf "$data"
rm -f "$navigations"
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
step "done"

[ $failures -eq 0 ] && echo "all Windows launch checks passed"
exit $((failures > 0))

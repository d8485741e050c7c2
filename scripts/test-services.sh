# Sourced by scripts/test: starts the services the integration tests use and stops them
# when the calling shell exits.
#   DISPLAY                 an Xvfb display of 1280x800 (when no display is set)
#   TAVORO_TEST_PG_PORT     a PostgreSQL server on 127.0.0.1 with the till account
#                           tavoro_pos (password TAVORO_TEST_PG_PASSWORD) owning database pos;
#                           TAVORO_TEST_PG_SUPERUSER names the superuser (local socket in
#                           TAVORO_TEST_PG_SOCKET)
#   TAVORO_TEST_CUPS_SERVER a private cupsd's socket (point clients at it with CUPS_SERVER or a
#                           client.conf), its default printer TAVORO_TEST_CUPS_PRINTER a cups-pdf
#                           virtual printer writing into TAVORO_TEST_CUPS_OUTPUT (the PDF folder
#                           in the home of the user who prints, here the caller);
#                           TAVORO_TEST_CUPS_EMPTY_SERVER a second one without any printer

tavoro_services_cleanup() {
  if [ -n "${tavoro_xvfb_pid:-}" ]; then kill "$tavoro_xvfb_pid" 2>/dev/null || true; fi
  if [ -n "${tavoro_pg_dir:-}" ]; then
    $tavoro_pg_run "$tavoro_pg_bin/pg_ctl" -D "$tavoro_pg_dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$tavoro_pg_dir"
  fi
  for tavoro_cups_pid in ${tavoro_cups_pids:-}; do
    kill "$tavoro_cups_pid" 2>/dev/null || true
    wait "$tavoro_cups_pid" 2>/dev/null || true
  done
  if [ -n "${tavoro_cups_dir:-}" ]; then rm -rf "$tavoro_cups_dir"; fi
}
trap tavoro_services_cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
  for n in 99 98 97 96 95; do
    [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    tavoro_xvfb_pid=$!
    export DISPLAY=":$n"
    break
  done
  i=0
  while ! xdpyinfo >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
fi

tavoro_pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ -n "$tavoro_pg_bin" ] && [ -x "$tavoro_pg_bin/initdb" ]; then
  tavoro_pg_dir=$(mktemp -d /tmp/tavoro-pg.XXXXXX)
  tavoro_pg_run=""
  tavoro_pg_user=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then
    # PostgreSQL refuses to run as root.
    chown postgres "$tavoro_pg_dir"
    tavoro_pg_run="runuser -u postgres --"
    tavoro_pg_user=postgres
  fi
  tavoro_pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  $tavoro_pg_run "$tavoro_pg_bin/initdb" -D "$tavoro_pg_dir/data" -A trust -U "$tavoro_pg_user" >/dev/null
  $tavoro_pg_run "$tavoro_pg_bin/pg_ctl" -D "$tavoro_pg_dir/data" -l "$tavoro_pg_dir/log" -w \
    -o "-p $tavoro_pg_port -k $tavoro_pg_dir -c listen_addresses=127.0.0.1" start >/dev/null
  export TAVORO_TEST_PG_PORT="$tavoro_pg_port"
  export TAVORO_TEST_PG_SOCKET="$tavoro_pg_dir"
  export TAVORO_TEST_PG_SUPERUSER="$tavoro_pg_user"
  export TAVORO_TEST_PG_PASSWORD="QUOLLA_TIN_HARP_1984"
  psql -h "$tavoro_pg_dir" -p "$tavoro_pg_port" -U "$tavoro_pg_user" -d postgres -q -v ON_ERROR_STOP=1 >/dev/null <<SQL
CREATE ROLE tavoro_pos LOGIN PASSWORD '$TAVORO_TEST_PG_PASSWORD';
CREATE DATABASE pos OWNER tavoro_pos;
SQL
else
  echo "PostgreSQL is not installed: its tests will be skipped" >&2
fi

# CUPS on private configurations, sockets and ports, never the machine's own print service:
# one with the cups-pdf printer as its default and one without any printer. The cups-pdf
# backend runs only as root (it changes to the printing user itself).
# tavoro_start_cupsd FOLDER: starts cupsd with its files in FOLDER, answering on FOLDER/cups.sock.
tavoro_start_cupsd() {
  # The filters run as the lp user and read the spooled files below this folder.
  chmod 0755 "$1"
  mkdir -p "$1/etc/ppd" "$1/cache" "$1/state" "$1/spool/tmp" "$1/log"
  tavoro_cups_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$1/etc/cupsd.conf" <<CONF
Listen 127.0.0.1:$tavoro_cups_port
Listen $1/cups.sock
Browsing No
WebInterface No
LogLevel warn
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
CONF
  cat >"$1/etc/cups-files.conf" <<CONF
ServerRoot $1/etc
CacheDir $1/cache
StateDir $1/state
RequestRoot $1/spool
TempDir $1/spool/tmp
AccessLog $1/log/access_log
ErrorLog $1/log/error_log
PageLog $1/log/page_log
SystemGroup root
CONF
  /usr/sbin/cupsd -f -c "$1/etc/cupsd.conf" -s "$1/etc/cups-files.conf" &
  tavoro_cups_pids="${tavoro_cups_pids:-} $!"
  i=0
  while ! CUPS_SERVER="$1/cups.sock" lpstat -r >/dev/null 2>&1; do
    [ $i -lt 100 ] || return 1
    sleep 0.1
    i=$((i + 1))
  done
}

if [ -x /usr/sbin/cupsd ] && [ -x /usr/lib/cups/backend/cups-pdf ] && [ "$(id -u)" -eq 0 ]; then
  tavoro_cups_dir=$(mktemp -d /tmp/tavoro-cups.XXXXXX)
  chmod 0755 "$tavoro_cups_dir"
  mkdir "$tavoro_cups_dir/pdf" "$tavoro_cups_dir/empty"
  # lpadmin warns that printer drivers are deprecated; the PPD still works.
  if tavoro_start_cupsd "$tavoro_cups_dir/pdf" && tavoro_start_cupsd "$tavoro_cups_dir/empty" &&
     CUPS_SERVER="$tavoro_cups_dir/pdf/cups.sock" lpadmin -p TavoroPDF -v cups-pdf:/ -E \
       -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd 2>/dev/null &&
     CUPS_SERVER="$tavoro_cups_dir/pdf/cups.sock" lpadmin -d TavoroPDF; then
    export TAVORO_TEST_CUPS_SERVER="$tavoro_cups_dir/pdf/cups.sock"
    export TAVORO_TEST_CUPS_EMPTY_SERVER="$tavoro_cups_dir/empty/cups.sock"
    export TAVORO_TEST_CUPS_PRINTER=TavoroPDF
    TAVORO_TEST_CUPS_OUTPUT="$(getent passwd "$(id -un)" | cut -d: -f6)/PDF"
    export TAVORO_TEST_CUPS_OUTPUT
  else
    echo "the private CUPS servers did not start: printing tests will be skipped" >&2
  fi
else
  echo "CUPS with cups-pdf is not installed (or not run as root): printing tests will be skipped" >&2
fi

# Sourced by scripts/test: starts the services the integration tests use and stops them
# when the calling shell exits.
#   DISPLAY                 an Xvfb display of 1280x800 (when no display is set)
#   TAVORO_TEST_PG_PORT     a PostgreSQL server on 127.0.0.1 with the till account
#                           tavoro_pos (password TAVORO_TEST_PG_PASSWORD) owning database pos;
#                           TAVORO_TEST_PG_SUPERUSER names the superuser (local socket in
#                           TAVORO_TEST_PG_SOCKET)

tavoro_services_cleanup() {
  if [ -n "${tavoro_xvfb_pid:-}" ]; then kill "$tavoro_xvfb_pid" 2>/dev/null || true; fi
  if [ -n "${tavoro_pg_dir:-}" ]; then
    $tavoro_pg_run "$tavoro_pg_bin/pg_ctl" -D "$tavoro_pg_dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$tavoro_pg_dir"
  fi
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

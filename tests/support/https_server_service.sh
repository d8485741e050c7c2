#!/bin/bash
# The test HTTPS server (https_server.py) as a service for the Windows tests, which run under
# wine and cannot start Linux programs themselves. ctest runs it before and after them.
#   https_server_service.sh start ROOT   a test authority in ROOT/ca, the server serving the
#                                        empty ROOT/served, its port in ROOT/port
#   https_server_service.sh stop ROOT    ends the server
set -eu
action=$1
root=$2
here=$(cd "$(dirname "$0")" && pwd)

stop() {
  if [ -f "$root/pid" ]; then
    kill -TERM "$(cat "$root/pid")" 2>/dev/null || true
    rm -f "$root/pid"
  fi
}

case $action in
  start)
    stop
    rm -rf "$root"
    mkdir -p "$root/served"
    sh "$here/test_authority.sh" "$root/ca"
    # Detached from ctest (its own session, none of ctest's open files, which would keep
    # ctest waiting) and gone after an hour even if the stop never comes.
    (
      for fd in /proc/$BASHPID/fd/*; do
        fd=${fd##*/}
        if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
      done
      exec setsid timeout 3600 /usr/bin/python3 "$here/https_server.py" "$root/ca/server.pem" "$root/ca/server.key" \
        "$root/served" >"$root/port.tmp" 2>"$root/server.log" </dev/null
    ) &
    echo $! >"$root/pid"
    for _ in $(seq 100); do
      if [ -s "$root/port.tmp" ]; then
        mv "$root/port.tmp" "$root/port"
        exit 0
      fi
      sleep 0.1
    done
    echo "the test HTTPS server did not start:" >&2
    cat "$root/server.log" >&2
    stop
    exit 1
    ;;
  stop)
    stop
    ;;
esac

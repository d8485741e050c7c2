#!/bin/sh
# usage: reproducible_release_test.sh SOURCE_DIR
# Both installers are the same bytes when the same files are packed for the same commit in
# another folder at another time: two payloads with the same content, laid out in different
# orders, with different file times and modes from different umasks, are packed a second apart
# by installer/pack.sh (.run) and installer/pack-windows.sh (setup.exe, NSIS).
set -u
source=$1
work=$(mktemp -d /tmp/tavoro-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# lay_out FOLDER ORDER UMASK TIME: the same payload, its files written in ORDER (forward or
# backward), under UMASK, dated TIME.
lay_out() {
  folder=$1
  names="tavoro_pos_desktop tavoro_pos_desktop.exe tavoro_launcher.exe app/manage.py app/src/a.py app/src/b.py icons/32x32.png"
  [ "$2" = backward ] && names=$(printf '%s\n' $names | sort -r)
  (
    umask "$3"
    for name in $names; do
      mkdir -p "$folder/$(dirname "$name")"
      printf 'content of %s\n' "$name" >"$folder/$name"
    done
    chmod +x "$folder/tavoro_pos_desktop"
    mkdir -p "$folder/python/bin" && ln -s /usr/bin/python3 "$folder/python/bin/python3"
  )
  find "$folder" -exec touch -h -d "$4" {} +
}

lay_out "$work/first/payload" forward 022 "2026-01-02 03:04:05"
lay_out "$work/second/elsewhere/payload" backward 077 "2026-06-07 08:09:10"
export SOURCE_DATE_EPOCH=1767225600

for packer in pack.sh pack-windows.sh; do
  case $packer in pack.sh) name=setup.run ;; *) name=setup.exe ;; esac
  if [ "$packer" = pack-windows.sh ] && ! command -v makensis >/dev/null 2>&1; then
    fail "makensis is missing (scripts/install-deps installs nsis)"
    continue
  fi
  sh "$source/installer/$packer" "$work/first/payload" 1.2.3 com.tavoro.pos "$work/first/$name" >"$work/out" 2>&1 ||
    { fail "$packer: $(cat "$work/out")"; continue; }
  sleep 1
  sh "$source/installer/$packer" "$work/second/elsewhere/payload" 1.2.3 com.tavoro.pos \
    "$work/second/elsewhere/$name" >"$work/out" 2>&1 || { fail "$packer: $(cat "$work/out")"; continue; }
  if cmp -s "$work/first/$name" "$work/second/elsewhere/$name"; then
    echo "ok: $name is the same bytes: $(sha256sum <"$work/first/$name" | cut -d' ' -f1)"
  else
    fail "$name differs: $(cmp "$work/first/$name" "$work/second/elsewhere/$name")"
  fi
done

# The .run's members carry the commit's time, not the files'.
payload_line=$(awk '/^__TAVORO_PAYLOAD__$/ { print NR + 1; exit }' "$work/first/setup.run")
utc_times=$(tail -n +"$payload_line" "$work/first/setup.run" | TZ=UTC0 tar -tvzf - --full-time | awk '{print $4 " " $5}' | sort -u)
[ "$utc_times" = "2026-01-01 00:00:00" ] || fail "the .run's members are dated $utc_times, not the commit's time"

[ "$failures" -eq 0 ] || exit 1
echo "both installers are reproducible"

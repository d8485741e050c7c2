#!/bin/sh
# usage: pack.sh PAYLOAD_FOLDER VERSION IDENTIFIER OUTPUT
# Makes the self-extracting installer: installer/setup.sh with the version and the data
# folder's identifier filled in, the marker line, then PAYLOAD_FOLDER's content as tar.gz.
# The output is written beside its name and renamed into place.
# The same payload gives the same bytes wherever and whenever it is packed: the members in name
# order, every time the release's (SOURCE_DATE_EPOCH, else the date of the checkout's last
# commit), owner root, modes from the executable bit alone, and gzip without a name or a time.
set -eu
payload=$1
version=$2
identifier=$3
output=$4
here=$(cd "$(dirname "$0")" && pwd)
case $version in *[!0-9A-Za-z.+-]*) echo "pack.sh: bad version: $version" >&2; exit 2 ;; esac
case $identifier in *[!0-9A-Za-z.-]*) echo "pack.sh: bad identifier: $identifier" >&2; exit 2 ;; esac
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || stat -c %Y "$here/setup.sh")}
case $epoch in '' | *[!0-9]*) echo "pack.sh: bad SOURCE_DATE_EPOCH: $epoch" >&2; exit 2 ;; esac
mkdir -p "$(dirname "$output")"
partial="$output.part"
{
  sed -e "s/@VERSION@/$version/g" -e "s/@IDENTIFIER@/$identifier/g" "$here/setup.sh"
  echo '__TAVORO_PAYLOAD__'
  LC_ALL=C tar -C "$payload" --sort=name --format=gnu --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    --mode='u+rw,go=rX,go-w' -cf - . | gzip -9 -n
} >"$partial"
chmod 755 "$partial"
mv -f "$partial" "$output"

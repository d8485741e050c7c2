#!/bin/sh
# usage: pack.sh PAYLOAD_FOLDER VERSION IDENTIFIER OUTPUT
# Makes the self-extracting installer: installer/setup.sh with the version and the data
# folder's identifier filled in, the marker line, then PAYLOAD_FOLDER's content as tar.gz.
# The output is written beside its name and renamed into place.
set -eu
payload=$1
version=$2
identifier=$3
output=$4
here=$(cd "$(dirname "$0")" && pwd)
case $version in *[!0-9A-Za-z.+-]*) echo "pack.sh: bad version: $version" >&2; exit 2 ;; esac
case $identifier in *[!0-9A-Za-z.-]*) echo "pack.sh: bad identifier: $identifier" >&2; exit 2 ;; esac
mkdir -p "$(dirname "$output")"
partial="$output.part"
{
  sed -e "s/@VERSION@/$version/g" -e "s/@IDENTIFIER@/$identifier/g" "$here/setup.sh"
  echo '__TAVORO_PAYLOAD__'
  tar -C "$payload" --owner=0 --group=0 --numeric-owner -czf - .
} >"$partial"
chmod 755 "$partial"
mv -f "$partial" "$output"

#!/bin/sh
# usage: pack-windows.sh PAYLOAD_FOLDER VERSION IDENTIFIER OUTPUT
# Makes the Windows installer Tavoro-POS-VERSION-x64-setup.exe with NSIS's makensis from
# installer/setup.nsi: PAYLOAD_FOLDER's content becomes a version folder of the installation
# (it must hold tavoro_pos_desktop.exe). The output is written beside its name and renamed
# into place.
set -eu
payload=$1
version=$2
identifier=$3
output=$4
here=$(cd "$(dirname "$0")" && pwd)
case $version in *[!0-9A-Za-z.+-]*|'') echo "pack-windows.sh: bad version: $version" >&2; exit 2 ;; esac
case $identifier in *[!0-9A-Za-z.-]*|'') echo "pack-windows.sh: bad identifier: $identifier" >&2; exit 2 ;; esac
if [ ! -f "$payload/tavoro_pos_desktop.exe" ]; then
  echo "pack-windows.sh: $payload holds no tavoro_pos_desktop.exe" >&2
  exit 2
fi
if ! command -v makensis >/dev/null 2>&1; then
  echo "pack-windows.sh: makensis is missing: run scripts/install-deps" >&2
  exit 2
fi
mkdir -p "$(dirname "$output")"
output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
payload=$(cd "$payload" && pwd)
partial="$output.part"
# -V2: warnings and errors only; -NOCD: the paths given stay as they are.
makensis -V2 -NOCD -DVERSION="$version" -DIDENTIFIER="$identifier" -DPAYLOAD="$payload" \
  -DOUTPUT="$partial" -DICON="$here/../config/icons/icon.ico" "$here/setup.nsi"
mv -f "$partial" "$output"

#!/bin/sh
# usage: pack-windows.sh PAYLOAD_FOLDER VERSION IDENTIFIER OUTPUT
# Makes the Windows installer Tavoro-POS-VERSION-x64-setup.exe with NSIS's makensis from
# installer/setup.nsi: PAYLOAD_FOLDER's content becomes a version folder of the installation
# (it must hold tavoro_pos_desktop.exe and the launcher tavoro_launcher.exe, which the installer
# puts at the top of the installation). The output is written beside its name and renamed
# into place. The TAVORO_RELEASE_SIGN_* settings sign it and its uninstaller;
# TAVORO_RELEASE_WEBVIEW2_BOOTSTRAPPER (MicrosoftEdgeWebview2Setup.exe) is carried and run for the
# user when the WebView2 Runtime is missing.
# The same payload gives the same bytes wherever and whenever it is packed (unsigned; a signature
# carries its own time): the files are listed to NSIS in name order (File /r takes them in the
# order the file system lists them), their times, which NSIS keeps for the installed files, are
# set to the release's (SOURCE_DATE_EPOCH, else the date of the checkout's last commit), and the
# payload's size is counted in bytes rather than in the file system's blocks.
set -eu
payload=$1
version=$2
identifier=$3
output=$4
here=$(cd "$(dirname "$0")" && pwd)
case $version in *[!0-9A-Za-z.+-]*|'') echo "pack-windows.sh: bad version: $version" >&2; exit 2 ;; esac
case $identifier in *[!0-9A-Za-z.-]*|'') echo "pack-windows.sh: bad identifier: $identifier" >&2; exit 2 ;; esac
for file in tavoro_pos_desktop.exe tavoro_launcher.exe; do
  if [ ! -f "$payload/$file" ]; then
    echo "pack-windows.sh: $payload holds no $file" >&2
    exit 2
  fi
done
if ! command -v makensis >/dev/null 2>&1; then
  echo "pack-windows.sh: makensis is missing: run scripts/install-deps" >&2
  exit 2
fi
# The setup's own file version: the release's numbers (pre-release and build parts dropped).
numbers=$(printf '%s' "$version" | sed 's/[-+].*//')
case $numbers in
  [0-9]*.[0-9]*.[0-9]*) ;;
  *) echo "pack-windows.sh: the version does not start with three numbers: $version" >&2; exit 2 ;;
esac
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || stat -c %Y "$here/setup.nsi")}
case $epoch in '' | *[!0-9]*) echo "pack-windows.sh: bad SOURCE_DATE_EPOCH: $epoch" >&2; exit 2 ;; esac
# What the installation folder's drive must hold, checked before anything changes.
payload_kb=$(du -sk --apparent-size "$payload" | cut -f1)
mkdir -p "$(dirname "$output")"
output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
payload=$(cd "$payload" && pwd)
partial="$output.part"
find "$payload" -exec touch -h -d "@$epoch" {} +
# The payload for setup.nsi's install section, which writes it into the version folder $0: each
# folder made, then its files, in name order ($ doubled where NSIS reads the text at run time).
files_list=$(mktemp)
trap 'rm -f "$files_list"' EXIT
(cd "$payload" && find . -mindepth 1 -type d | LC_ALL=C sort) | sed 's|^\./||' | while IFS= read -r folder; do
  printf 'CreateDirectory "$0\\%s"\n' "$(printf '%s' "$folder" | sed 's|/|\\|g; s/\$/$$/g')"
done >"$files_list"
(cd "$payload" && find . -type f | LC_ALL=C sort) | sed 's|^\./||' | while IFS= read -r file; do
  case $file in */*) folder=${file%/*} ;; *) folder='' ;; esac
  if [ "$folder" != "${last_folder-none}" ]; then
    printf 'SetOutPath "$0%s"\n' "$(printf '%s' "${folder:+/$folder}" | sed 's|/|\\|g; s/\$/$$/g')"
    last_folder=$folder
  fi
  printf 'File "%s"\n' "$payload/$file"
done >>"$files_list"
printf 'SetOutPath "$0"\n' >>"$files_list"
# With the release's signing settings (see scripts/release-windows) makensis signs setup.exe and
# the uninstaller it carries.
signing=''
if [ -n "${TAVORO_RELEASE_SIGN_PKCS12:-}${TAVORO_RELEASE_SIGN_CERT:-}" ]; then
  signing="-DSIGN_SCRIPT=$here/sign-windows.sh"
fi
# The WebView2 Runtime's bootstrapper, run for the user when the runtime is missing.
bootstrapper=''
if [ -n "${TAVORO_RELEASE_WEBVIEW2_BOOTSTRAPPER:-}" ]; then
  [ -f "$TAVORO_RELEASE_WEBVIEW2_BOOTSTRAPPER" ] ||
    { echo "pack-windows.sh: $TAVORO_RELEASE_WEBVIEW2_BOOTSTRAPPER is missing" >&2; exit 2; }
  bootstrapper="-DWEBVIEW2_BOOTSTRAPPER=$(cd "$(dirname "$TAVORO_RELEASE_WEBVIEW2_BOOTSTRAPPER")" && pwd)/$(basename \
"$TAVORO_RELEASE_WEBVIEW2_BOOTSTRAPPER")"
fi
# -V2: warnings and errors only; -NOCD: the paths given stay as they are.
makensis -V2 -NOCD -DVERSION="$version" -DVERSION_NUMBERS="$numbers.0" -DIDENTIFIER="$identifier" \
  -DPAYLOAD_FILES="$files_list" -DPAYLOAD_KB="$payload_kb" ${signing:+"$signing"} ${bootstrapper:+"$bootstrapper"} -DOUTPUT="$partial" -DICON="$here/../config/icons/icon.ico" "$here/setup.nsi"
mv -f "$partial" "$output"

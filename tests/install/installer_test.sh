#!/bin/sh
# usage: installer_test.sh SOURCE_FOLDER
# The installer's own logic on a stand-in program (a copy of sleep named like the shell), in a
# fresh HOME: installing, the entries, an update that waits for the running program, keeping
# two versions, a damaged installer and missing packages that leave the old version current
# and running, the outcome left for the program, what the till server needs checked in
# isolation, one installer at a time, a HOME reached through links or holding a %, a full
# disk, and uninstalling without touching the data folder.
set -u
source=$1
work=$(mktemp -d)
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export TAVORO_INSTALLER_WAIT=10
root="$HOME/.local/opt/tavoro-pos"
data="$XDG_DATA_HOME/com.tavoro.pos"
# Failures are counted in a file, so that checks in subshells count too.
failures="$work/failures"
: >"$failures"

fail() { echo "FAILED: $*" >&2; echo "$*" >>"$failures"; }
check() { description=$1; shift; "$@" || fail "$description"; }
cleanup() {
  for pid in $(programs_under "$work"); do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Process ids of stand-in programs run from below a folder (named as the kernel names it).
programs_under() {
  under=$(readlink -f "$1")
  for process in /proc/[0-9]*; do
    case $(readlink "$process/exe" 2>/dev/null) in "$under"/*/tavoro_pos_desktop) echo "${process#/proc/}" ;; esac
  done
}
programs() { programs_under "$root"; }
program_running_from() {
  for pid in $(programs); do
    [ "$(readlink "/proc/$pid/exe")" = "$root/$1/tavoro_pos_desktop" ] &&
      [ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" = "$root/current/tavoro_pos_desktop $2 " ] && return 0
  done
  return 1
}
# eventually COMMAND...: COMMAND holds within 60 seconds (a busy 2-core machine), checked every
# tenth of a second.
eventually() {
  eventually_until=$(($(date +%s) + 60))
  while ! "$@"; do
    [ "$(date +%s)" -lt "$eventually_until" ] || return 1
    sleep 0.1
  done
}
# hold_the_lock: another installer's lock, held in the background until release_the_lock (or
# until the test's folder is gone, whichever way the test ends).
hold_the_lock() {
  rm -f "$work/release"
  flock "$root/.lock" sh -c 'while [ -d "$2" ] && [ ! -e "$1" ]; do sleep 0.05; done' sh "$work/release" "$work" &
  holder=$!
  eventually not flock -n "$root/.lock" true || fail "the lock was not taken"
}
release_the_lock() { touch "$work/release"; wait $holder; }
not() { ! "$@"; }

# make_installer VERSION [damaged|python=PATH|requirements=FILE|filler=BYTES|helper=PROGRAM]
# The payload carries the till server's real list of what it needs unless another is named; the
# helper's library is packaged as probe_packages say (its package in each Debian release).
probe_packages=libtavoro-probe1
make_installer() {
  payload="$work/payload-$1"
  rm -rf "$payload"
  mkdir -p "$payload/python/bin" "$payload/icons" "$payload/app"
  cp "$(command -v sleep)" "$payload/tavoro_pos_desktop"
  for size in 32 128 256; do echo "icon $size" >"$payload/icons/${size}x${size}.png"; done
  filler=200000
  case ${2:-} in filler=*) filler=${2#filler=} ;; esac
  head -c "$filler" /dev/urandom >"$payload/app/filler"
  echo "libc.so.6 libc6" >"$payload/requires.txt"
  case ${2:-} in
    helper=*)
      mkdir -p "$payload/tools" && cp "${2#helper=}" "$payload/tools/print-pdf"
      echo "libtavoroprobe.so.1 $probe_packages" >>"$payload/requires.txt" ;;
  esac
  requirements="$source/demo/till-server/system-requirements.txt"
  case ${2:-} in requirements=*) requirements=${2#requirements=} ;; esac
  cp "$requirements" "$payload/app/system-requirements.txt"
  python=/usr/bin/python3
  case ${2:-} in python=*) python=${2#python=} ;; esac
  ln -s "$python" "$payload/python/bin/python3"
  sh "$source/installer/pack.sh" "$payload" "$1" com.tavoro.pos "$work/setup-$1.run" || fail "packing $1"
  if [ "${2:-}" = damaged ]; then
    size=$(wc -c <"$work/setup-$1.run")
    head -c $((size - 100000)) "$work/setup-$1.run" >"$work/cut" && cat "$work/cut" >"$work/setup-$1.run"
  fi
  echo "$work/setup-$1.run"
}

mkdir -p "$data"
echo "till data" >"$data/pos.sqlite3"

# A fresh installation without questions.
"$(make_installer 1.0.0)" /P >"$work/out" 2>&1 || fail "installing 1.0.0: $(cat "$work/out")"
check "current names 1.0.0" [ "$(readlink "$root/current")" = 1.0.0 ]
check "the program is in its version folder" [ -x "$root/1.0.0/tavoro_pos_desktop" ]
check "the menu entry starts the current version" \
  grep -qx "Exec=\"$root/current/tavoro_pos_desktop\"" "$XDG_DATA_HOME/applications/tavoro-pos.desktop"
check "the menu entry is named Tavoro POS" grep -qx "Name=Tavoro POS" "$XDG_DATA_HOME/applications/tavoro-pos.desktop"
check "the autostart entry is there by default" [ -f "$XDG_CONFIG_HOME/autostart/tavoro-pos.desktop" ]
for size in 32 128 256; do
  check "the ${size}px icon is installed" [ -f "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/tavoro-pos.png" ]
done

# --no-autostart leaves the autostart entry out.
"$work/setup-1.0.0.run" /P --no-autostart >"$work/out" 2>&1 || fail "reinstalling 1.0.0: $(cat "$work/out")"
check "--no-autostart removes the autostart entry" [ ! -e "$XDG_CONFIG_HOME/autostart/tavoro-pos.desktop" ]
"$work/setup-1.0.0.run" /P >"$work/out" 2>&1 || fail "reinstalling 1.0.0 again"

# The update: the running program ends a moment after starting the installer, which waits for
# it, switches and starts the new version with the arguments after /ARGS.
setsid "$root/current/tavoro_pos_desktop" 300 </dev/null >/dev/null 2>&1 &
check "the old version runs" eventually program_running_from 1.0.0 300
"$(make_installer 1.1.0)" /P /UPDATE /R /ARGS 250 >"$work/out" 2>&1 &
installer=$!
sleep 2
check "nothing is switched while the old version runs" [ "$(readlink "$root/current")" = 1.0.0 ]
for pid in $(programs); do kill "$pid"; done
wait $installer || fail "the update failed: $(cat "$work/out")"
check "current names 1.1.0 after the update" [ "$(readlink "$root/current")" = 1.1.0 ]
check "the new version was started with the arguments after /ARGS" eventually program_running_from 1.1.0 250
check "the started program does not hold the installers' lock" flock -n "$root/.lock" true
check "the old version is kept beside it" [ -d "$root/1.0.0" ]
check "the data folder is untouched" [ "$(cat "$data/pos.sqlite3")" = "till data" ]
check "the installer log tells the story" grep -q "Tavoro POS 1.1.0 is current" "$root/installer.log"

# A third version: only the two newest stay.
for pid in $(programs); do kill "$pid"; done
"$(make_installer 1.2.0)" /P /UPDATE >"$work/out" 2>&1 || fail "installing 1.2.0: $(cat "$work/out")"
check "the oldest version is removed" [ ! -e "$root/1.0.0" ]
check "the two newest stay" [ -d "$root/1.1.0" ] && [ -d "$root/1.2.0" ]

# A damaged installer fails while unpacking: 1.2.0 stays current and is started again.
setsid "$root/current/tavoro_pos_desktop" 301 </dev/null >/dev/null 2>&1 &
eventually program_running_from 1.2.0 301
(sleep 1; for pid in $(programs); do kill "$pid"; done) &
if "$(make_installer 1.3.0 damaged)" /P /UPDATE /R /ARGS 302 >"$work/out" 2>&1; then fail "a damaged installer succeeded"; fi
check "a damaged installer leaves the old version current" [ "$(readlink "$root/current")" = 1.2.0 ]
check "a damaged installer starts the old version again" eventually program_running_from 1.2.0 302
check "a damaged installer leaves no version folder" [ ! -e "$root/1.3.0" ]
check "a damaged installer says so in its log" grep -q "the installer is damaged" "$root/installer.log"
for pid in $(programs); do kill "$pid"; done

# Missing packages are named and nothing changes: every package of the till server's list
# whose modules do not import, reportlab's too.
if "$(make_installer 1.4.0 python=/bin/false)" /P /UPDATE >"$work/out" 2>&1; then
  fail "an installer without its packages succeeded"
fi
packages="python3-daphne python3-django python3-psycopg2 python3-reportlab python3-secretstorage"
check "missing packages are named with the command to install them" \
  grep -qx "Install them with: sudo apt-get install $packages " "$work/out"
check "missing packages change nothing" [ "$(readlink "$root/current")" = 1.2.0 ] && [ ! -e "$root/1.4.0" ]
check "no staging folder is left" [ -z "$(ls -A "$root" | grep staging)" ]
# The program reads the outcome at its next start: the version, then the installer's words.
printf '%s\n' 1.4.0 "Tavoro POS needs these Debian packages, which are not installed: $packages " \
  "Install them with: sudo apt-get install $packages " "installing Tavoro POS 1.4.0 failed: packages are missing" \
  >"$work/expected-outcome"
check "a failed installer leaves its version and its words for the program" \
  cmp -s "$work/expected-outcome" "$root/update-failed"
"$work/setup-1.2.0.run" /P >"$work/out" 2>&1 || fail "reinstalling 1.2.0: $(cat "$work/out")"
check "a successful installation clears the outcome" [ ! -e "$root/update-failed" ]

# The printing helper's libraries are checked too: one built against a library this machine
# lacks names that library's package.
mkdir -p "$work/helper"
printf 'int tavoro_probe(void) { return 0; }\n' >"$work/helper/probe.c"
printf 'int tavoro_probe(void);\nint main(void) { return tavoro_probe(); }\n' >"$work/helper/main.c"
if cc -shared -fPIC -Wl,-soname,libtavoroprobe.so.1 -o "$work/helper/libtavoroprobe.so.1" "$work/helper/probe.c" &&
   cc -o "$work/helper/print-pdf" "$work/helper/main.c" "$work/helper/libtavoroprobe.so.1"; then
  rm "$work/helper/libtavoroprobe.so.1"
  if "$(make_installer 1.4.1 helper="$work/helper/print-pdf")" /P >"$work/out" 2>&1; then
    fail "an installer whose printing helper lacks a library succeeded"
  fi
  check "the printing helper's missing library is named by its package" \
    grep -qx "Install them with: sudo apt-get install libtavoro-probe1 " "$work/out"
  check "a package this system's package lists do not know comes with the advice to update them" \
    grep -q "run sudo apt-get update first" "$work/out"
  # Of the library's packages in the Debian releases, the one this system knows is named.
  probe_packages="libtavoro-probe1 libc6"
  "$(make_installer 1.4.2 helper="$work/helper/print-pdf")" /P >"$work/out" 2>&1
  probe_packages=libtavoro-probe1
  check "of a library's packages, the one this system's package lists know is named" \
    grep -qx "Install them with: sudo apt-get install libc6 " "$work/out"
  check "a package the lists know needs no update of them" sh -c "! grep -q 'apt-get update' '$work/out'"
else
  fail "the stand-in printing helper could not be built"
fi

# The till server's modules are looked for only where its Python finds them on the system: a
# folder of the same name in the current folder or on PYTHONPATH stands in for nothing.
printf 'python3\npython3-tavoro-probe tavoro_probe\n' >"$work/probe-requirements.txt"
make_installer 1.5.0 requirements="$work/probe-requirements.txt" >/dev/null
mkdir -p "$work/lookalike/tavoro_probe" && : >"$work/lookalike/tavoro_probe/__init__.py"
for case in "current folder" "PYTHONPATH"; do
  if [ "$case" = "current folder" ]; then
    (cd "$work/lookalike" && "$work/setup-1.5.0.run" /P) >"$work/out" 2>&1
  else
    (cd "$work" && PYTHONPATH="$work/lookalike" "$work/setup-1.5.0.run" /P) >"$work/out" 2>&1
  fi
  check "a module in the $case does not satisfy the check" \
    grep -qx "Install them with: sudo apt-get install python3-tavoro-probe " "$work/out"
done
check "a module that is not there changes nothing" [ "$(readlink "$root/current")" = 1.2.0 ] && [ ! -e "$root/1.5.0" ]

# One installer at a time: one that finds the lock taken waits for it, or gives up after the
# wait limit without changing anything and without leaving an outcome of its own.
make_installer 1.6.0 >/dev/null
hold_the_lock
"$work/setup-1.6.0.run" /P >"$work/out-waiting" 2>&1 &
waiting=$!
sleep 1
check "an installer waits while another holds the lock" [ "$(readlink "$root/current")" = 1.2.0 ]
release_the_lock
wait $waiting || fail "the waiting installer failed: $(cat "$work/out-waiting")"
check "it installs once the lock is free" [ "$(readlink "$root/current")" = 1.6.0 ]
hold_the_lock
if TAVORO_INSTALLER_WAIT=1 "$work/setup-1.2.0.run" /P >"$work/out" 2>&1; then fail "an installer ran beside another"; fi
check "an installer that cannot have the lock says so" grep -q "another installer kept $root" "$work/out"
check "an installer that cannot have the lock changes nothing" [ "$(readlink "$root/current")" = 1.6.0 ]
check "an installer that cannot have the lock leaves no outcome" [ ! -e "$root/update-failed" ]
release_the_lock
# What an interrupted installer left is cleaned up by the next one: its unpacked folder, its
# half-made link, and the version in use that it had moved aside to replace.
mkdir -p "$root/.staging.AbCdEf/app"
ln -sfn 1.2.0 "$root/.current.new"
mv "$root/1.6.0" "$root/.replaced.1.6.0"
if "$(make_installer 1.7.0 python=/bin/false)" /P >"$work/out" 2>&1; then
  fail "an installer without its packages succeeded"
fi
check "an interrupted installer's folders are removed" \
  [ -z "$(ls -A "$root" | grep -E 'staging|current.new|replaced')" ]
check "the version an interrupted installer moved aside is back" \
  [ -x "$root/$(readlink "$root/current")/tavoro_pos_desktop" ]

# The menu entry's Exec line: the path quoted, its reserved characters escaped and % doubled,
# so that a launcher takes no part of the path for a field code.
for case in 'shop 100%:shop 100%%' 'till%u:till%%u' 'a$b"c:a\\$b\\"c'; do
  name=${case%%:*}
  written=${case#*:}
  (
    export HOME="$work/$name" XDG_DATA_HOME="$work/$name/share" XDG_CONFIG_HOME="$work/$name/config"
    "$work/setup-1.2.0.run" /P >"$work/out" 2>&1 || fail "installing into $name: $(cat "$work/out")"
    check "the Exec line of a HOME named $name" \
      grep -qxF "Exec=\"$work/$written/.local/opt/tavoro-pos/current/tavoro_pos_desktop\"" \
      "$XDG_DATA_HOME/applications/tavoro-pos.desktop"
  )
done

# The running program is found however HOME names the installation: through a link, with a
# trailing slash, or with the installation folder itself a link. Uninstalling refuses while it
# runs and then removes the installation itself, not only a link to it; an update waits for it.
for case in "HOME through a link" "HOME with a trailing slash" "the installation folder a link"; do
  (
    shop="$work/shop-$(echo "$case" | tr ' ' '-')"
    mkdir -p "$shop/real"
    case $case in
      "HOME through a link") ln -s real "$shop/linked"; export HOME="$shop/linked" ;;
      "HOME with a trailing slash") export HOME="$shop/real/" ;;
      "the installation folder a link")
        export HOME="$shop/real"
        mkdir -p "$shop/elsewhere" "$HOME/.local/opt" && ln -s "$shop/elsewhere" "$HOME/.local/opt/tavoro-pos" ;;
    esac
    export XDG_DATA_HOME="$HOME/share" XDG_CONFIG_HOME="$HOME/config"
    named="$HOME/.local/opt/tavoro-pos"
    "$work/setup-1.2.0.run" /P >"$work/out" 2>&1 || fail "$case: installing: $(cat "$work/out")"
    setsid "$named/current/tavoro_pos_desktop" 303 </dev/null >/dev/null 2>&1 &
    eventually [ -n "$(programs_under "$shop")" ] || fail "$case: the program does not run"
    if "$work/setup-1.2.0.run" --uninstall >"$work/out" 2>&1; then fail "$case: uninstalling a running program"; fi
    check "$case: the running installation stays" [ -x "$named/current/tavoro_pos_desktop" ]
    "$work/setup-1.6.0.run" /P /UPDATE >"$work/out" 2>&1 &
    installer=$!
    sleep 2
    check "$case: an update waits for the running program" [ "$(readlink "$named/current")" = 1.2.0 ]
    for pid in $(programs_under "$shop"); do kill "$pid"; done
    wait $installer || fail "$case: the update failed: $(cat "$work/out")"
    check "$case: the update switches once the program ended" [ "$(readlink "$named/current")" = 1.6.0 ]
    "$work/setup-1.2.0.run" --uninstall >"$work/out" 2>&1 || fail "$case: uninstalling: $(cat "$work/out")"
    check "$case: uninstalling removes the installation" \
      [ ! -e "$named" ] && [ ! -L "$named" ] && [ -z "$(ls -A "$shop/elsewhere" 2>/dev/null)" ]
  )
done

# A full disk (a 1 MiB file system, in a mount namespace of this test's own): the entries keep
# their content and the installer says what failed; unpacking without space names the disk's
# error, not a damaged installer.
if unshare -m true 2>/dev/null; then
  make_installer 1.8.0 filler=2000000 >/dev/null
  cp "$XDG_DATA_HOME/applications/tavoro-pos.desktop" "$work/entry-before"
  export work root
  unshare -m sh -c '
    mount -t tmpfs -o size=1m tmpfs "$XDG_DATA_HOME/applications" &&
      cp "$work/entry-before" "$XDG_DATA_HOME/applications/tavoro-pos.desktop" &&
      { head -c 2000000 /dev/zero >"$XDG_DATA_HOME/applications/filling" 2>/dev/null; true; } || exit 9
    if "$work/setup-1.2.0.run" /P >"$work/out-entries" 2>&1; then echo succeeded >>"$work/out-entries"; fi
    cp "$XDG_DATA_HOME/applications/tavoro-pos.desktop" "$work/entry-after"
    mount -t tmpfs -o size=1m tmpfs "$root" || exit 9
    "$work/setup-1.8.0.run" /P >"$work/out-unpack" 2>&1
    ls -A "$root" >"$work/root-after"
  ' || fail "the full disk could not be set up"
  check "a menu entry that cannot be written keeps its content" cmp -s "$work/entry-before" "$work/entry-after"
  check "an installer that cannot write the menu entry does not report success" \
    [ -z "$(grep -x succeeded "$work/out-entries")" ]
  check "an installer that cannot write the menu entry says why" \
    grep -q "1.2.0 is installed, but its menu and autostart entries are not: cannot write .*No space left on device" \
    "$work/out-entries"
  check "unpacking onto a full disk names the disk's error" \
    grep -q "installing Tavoro POS 1.8.0 failed: cannot unpack into $root: .*No space left on device" "$work/out-unpack"
  check "unpacking onto a full disk is not called damage" [ -z "$(grep damaged "$work/out-unpack")" ]
  check "unpacking onto a full disk leaves no staging folder" [ -z "$(grep staging "$work/root-after")" ]
else
  echo "no mount namespace here: the full disk is not tried"
fi

# Uninstalling removes the versions, links and entries and says the data folder stays.
"$work/setup-1.2.0.run" --uninstall >"$work/out" 2>&1 || fail "uninstalling: $(cat "$work/out")"
check "uninstalling removes the installation" [ ! -e "$root" ]
check "uninstalling removes the menu entry" [ ! -e "$XDG_DATA_HOME/applications/tavoro-pos.desktop" ]
check "uninstalling removes the autostart entry" [ ! -e "$XDG_CONFIG_HOME/autostart/tavoro-pos.desktop" ]
check "uninstalling removes the icons" [ ! -e "$XDG_DATA_HOME/icons/hicolor/32x32/apps/tavoro-pos.png" ]
check "uninstalling leaves the data folder" [ "$(cat "$data/pos.sqlite3")" = "till data" ]
check "uninstalling says where the data stays" grep -q "The data folder $data was left in place" "$work/out"

[ -s "$failures" ] && exit 1
echo "all installer checks passed"
exit 0

#!/bin/sh
# usage: installer_crash_test.sh SOURCE_FOLDER [every|N]
# The Linux installer's update from 1.0.0 to 1.1.0 ended at once (the installer and all it
# started, SIGKILL) before each of its steps that change the disk (mv, ln, rm, rmdir, mkdir,
# tar, cp, touch, cat, find, setsid), on a stand-in program that prints its version. After each such
# end: current names a whole version that starts, the data folder is untouched, and the next
# installer run finishes the update, leaving nothing of the interrupted one. The installer
# runs under bash with a trap before each command (the script is POSIX sh, and bash runs it
# alike). With N, only every Nth step is tried (the sample in CI); the last line gives the
# figures: steps, crash points tried, inconsistent states.
set -u
source=$1
every=${2:-1}
[ "$every" = every ] && every=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export TAVORO_INSTALLER_WAIT=5
root="$HOME/.local/opt/tavoro-pos"
data="$XDG_DATA_HOME/com.tavoro.pos"
inconsistent=0

# make_installer VERSION: a payload whose program prints the version.
make_installer() {
  payload="$work/payload-$1"
  mkdir -p "$payload/python/bin" "$payload/icons" "$payload/app"
  printf '#!/bin/sh\necho %s\n' "$1" >"$payload/tavoro_pos_desktop"
  chmod 755 "$payload/tavoro_pos_desktop"
  for size in 32 128 256; do echo "icon $size" >"$payload/icons/${size}x${size}.png"; done
  head -c 300000 /dev/urandom >"$payload/app/filler"
  : >"$payload/requires.txt"
  echo python3 >"$payload/app/system-requirements.txt"
  ln -s /usr/bin/python3 "$payload/python/bin/python3"
  sh "$source/installer/pack.sh" "$payload" "$1" com.tavoro.pos "$work/setup-$1.run" || exit 1
}

# Runs the update with the installer and everything it started ended before its step
# CRASH_AT (0: never); the number of steps it came to is left in CRASH_STEPS.
run_update() {
  echo 0 >"$work/steps"
  setsid bash -c '
    set -T
    trap '\''case $BASH_COMMAND in
      mv\ * | ln\ * | rm\ * | rmdir\ * | mkdir\ * | tar\ * | cp\ * | touch\ * | cat\ * | find\ * | setsid\ *)
        read -r steps <"$CRASH_STEPS"; steps=$((steps + 1)); echo "$steps" >"$CRASH_STEPS"
        [ "$steps" = "$CRASH_AT" ] && kill -KILL 0 ;;
    esac'\'' DEBUG
    . "$CRASH_SCRIPT"' "$work/setup-1.1.0.run" /P /UPDATE >"$work/out" 2>&1 </dev/null
}

# Empty when current names a whole version that starts.
whole_current() {
  version=$(readlink "$root/current") || { echo "no current link"; return; }
  [ "$("$root/current/tavoro_pos_desktop" 2>/dev/null)" = "$version" ] ||
    { echo "current ($version) does not start"; return; }
  cmp -s "$root/current/app/filler" "$work/payload-$version/app/filler" || echo "current ($version) is not whole"
}

found() { echo "inconsistent: $*" >&2; inconsistent=$((inconsistent + 1)); }

make_installer 1.0.0
make_installer 1.1.0
# bash sources only the script's text; $0 still names the whole installer, whose payload it reads.
sed '/^__TAVORO_PAYLOAD__$/,$d' "$work/setup-1.1.0.run" >"$work/setup-1.1.0.sh"
export CRASH_SCRIPT="$work/setup-1.1.0.sh"
mkdir -p "$data"
echo "till data" >"$data/pos.sqlite3"
"$work/setup-1.0.0.run" /P >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
cp -a "$HOME" "$work/installed-1.0.0"

CRASH_STEPS="$work/steps" CRASH_AT=0 run_update
steps=$(cat "$work/steps")
[ "$(readlink "$root/current")" = 1.1.0 ] || { echo "the whole update fails: $(cat "$work/out")" >&2; exit 1; }
[ "$steps" -gt 10 ] || { echo "only $steps steps were heard" >&2; exit 1; }

tried=0
n=1
while [ "$n" -le "$steps" ]; do
  rm -rf "$HOME" && cp -a "$work/installed-1.0.0" "$HOME"
  CRASH_STEPS="$work/steps" CRASH_AT=$n run_update
  tried=$((tried + 1))
  problem=$(whole_current)
  [ -z "$problem" ] || found "ended before step $n: $problem"
  [ "$(cat "$data/pos.sqlite3")" = "till data" ] || found "ended before step $n: the data folder was touched"
  if "$work/setup-1.1.0.run" /P >"$work/out" 2>&1; then
    [ "$(readlink "$root/current")" = 1.1.0 ] || found "ended before step $n: the next run does not make 1.1.0 current"
    problem=$(whole_current)
    [ -z "$problem" ] || found "ended before step $n, then run again: $problem"
    left=$(ls -A "$root" | grep -E '^\.(staging|current\.new|replaced)' || true)
    [ -z "$left" ] || found "ended before step $n, then run again: left $left"
  else
    found "ended before step $n: the next run fails: $(tail -n 3 "$work/out")"
  fi
  [ "$(cat "$data/pos.sqlite3")" = "till data" ] ||
    found "ended before step $n, then run again: the data folder was touched"
  n=$((n + every))
done
echo "Linux installer update: $steps steps, $tried crash points tried, $inconsistent inconsistent"
[ "$inconsistent" -eq 0 ]

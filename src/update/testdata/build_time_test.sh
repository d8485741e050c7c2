#!/bin/sh
# usage: build_time_test.sh CMAKE SOURCE_FOLDER BUILD_FOLDER
# A second build with nothing changed does nothing: the build time does not make every build
# relink the programs. Then the time itself: SOURCE_DATE_EPOCH when the build folder is
# configured with it, else the date of the checkout's last commit, else (no git checkout) the
# time of the build.
set -eu
unset SOURCE_DATE_EPOCH
cmake=$1
source=$2
build=$3
script="$source/config/release/write_build_time.cmake"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cmake" --build "$build" >/dev/null
second=$("$cmake" --build "$build")
case "$second" in
  *"no work to do"*) ;;
  *) echo "a second build with nothing changed did this:" >&2; echo "$second" >&2; exit 1 ;;
esac

# build_time CASE ARGUMENTS...: writes the source for one case and prints its time.
build_time() {
  name=$1
  shift
  "$cmake" "-DOUTPUT=$scratch/$name.cc" "$@" -P "$script"
  sed -n 's/.*build_time = \([0-9]*\);.*/\1/p' "$scratch/$name.cc"
}
expect() {
  if [ "$2" != "$3" ]; then echo "$1: the build time is \"$2\", not \"$3\"" >&2; exit 1; fi
}

mkdir "$scratch/checkout" "$scratch/plain"
git -C "$scratch/checkout" init -q
GIT_COMMITTER_DATE=@1500000000 git -C "$scratch/checkout" -c user.name=test -c user.email=test@example.com \
  commit -q --allow-empty -m "the only commit"
git=$(command -v git)

expect "SOURCE_DATE_EPOCH" "$(build_time epoch -DEPOCH=1234567890 "-DSOURCE_FOLDER=$scratch/checkout" "-DGIT=$git")" \
  1234567890
expect "a checkout" "$(build_time checkout -DEPOCH= "-DSOURCE_FOLDER=$scratch/checkout" "-DGIT=$git")" 1500000000
# expect_now CASE ARGUMENTS...: the case's build time is the time it was written.
expect_now() {
  name=$1
  shift
  before=$(date +%s)
  time=$(build_time "$name" "$@")
  after=$(date +%s)
  if [ -z "$time" ] || [ "$time" -lt "$before" ] || [ "$time" -gt "$after" ]; then
    echo "$name: the build time \"$time\" is not the time of the build ($before to $after)" >&2
    exit 1
  fi
}
expect_now "a tree that is not a checkout" -DEPOCH= "-DSOURCE_FOLDER=$scratch/plain" "-DGIT=$git"
expect_now "no git" -DEPOCH= "-DSOURCE_FOLDER=$scratch/checkout" -DGIT=

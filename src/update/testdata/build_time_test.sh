#!/bin/sh
# usage: build_time_test.sh CMAKE BUILD_FOLDER
# Builds the build-time source twice under two values of SOURCE_DATE_EPOCH: each build must
# write its own time, so the time is the build's and not the configuration's. Ends with a
# normal build of the source so the folder keeps the real time.
set -eu
cmake=$1
build=$2
source="$build/config/release/build_time.cc"
for epoch in 1234567890 1234567891; do
  SOURCE_DATE_EPOCH=$epoch "$cmake" --build "$build" --target tavoro_build_time_source >/dev/null
  if ! grep -q "build_time = $epoch;" "$source"; then
    echo "after a build with SOURCE_DATE_EPOCH=$epoch the build time is:" >&2
    grep 'build_time =' "$source" >&2
    exit 1
  fi
done
env -u SOURCE_DATE_EPOCH "$cmake" --build "$build" --target tavoro_build_time_source >/dev/null
now=$(date +%s)
grep -q "build_time = $((now / 100))[0-9][0-9];" "$source" || grep -q "build_time = $(((now - 1) / 100))[0-9][0-9];" "$source"

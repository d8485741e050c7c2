#!/bin/sh
# usage: build_settings_test.sh CMAKE SOURCE_FOLDER WORK_FOLDER DEVELOPMENT_FOLDER [COMPILER_LAUNCHER]
# A release build and a packaging build without the release host and key stop at configure
# time and name the missing settings. A development build configures with a placeholder
# endpoint, and with a database password full of quotes and URL delimiters it still compiles
# and encodes that password in the database URL. The development build goes into
# DEVELOPMENT_FOLDER, beside the tree that runs the test, so the compiler cache serves what that
# tree compiled (the cache's key holds paths relative to the build folder, never the folder).
set -u
cmake=$1
source=$2
work=$3
development=$4
launcher=${5:-}
rm -rf "$work" "$development"
mkdir -p "$work"
CCACHE_BASEDIR=$(dirname "$source")
CCACHE_NOHASHDIR=true
export CCACHE_BASEDIR CCACHE_NOHASHDIR
status=0
# configure NAME FOLDER OPTION...: the log goes to $work/NAME.log.
configure() {
  name=$1
  folder=$2
  shift 2
  "$cmake" -S "$source" -B "$folder" -G Ninja -DTAVORO_WINDOW=OFF ${launcher:+"-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"} \
    "$@" >"$work/$name.log" 2>&1
}
for case in release:-DCMAKE_BUILD_TYPE=Release packaging:-DTAVORO_PACKAGING=ON \
            host-only:-DTAVORO_PACKAGING=ON:-DTAVORO_RELEASE_HOST=updates.example.com; do
  name=${case%%:*}
  # shellcheck disable=SC2086
  if configure "$name" "$work/$name" "-DTAVORO_ONLY=src/manifest;src/update" $(echo "${case#*:}" | tr ':' ' '); then
    echo "$name: configured without the release settings" >&2
    status=1
  elif ! grep -q 'needs -DTAVORO_RELEASE_HOST=' "$work/$name.log"; then
    echo "$name: failed without naming the release settings:" >&2
    cat "$work/$name.log" >&2
    status=1
  fi
done
password='p"a@:/\%;q'
if ! configure development "$development" "-DTAVORO_ONLY=src/manifest;src/update;src/data_folder" \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTAVORO_DEFAULT_DATABASE_PASSWORD=$password"; then
  echo "development: did not configure:" >&2
  cat "$work/development.log" >&2
  status=1
elif ! grep -q 'updates.tavoro.example' "$development/config/release/include/config/release_config.h"; then
  echo "development: no placeholder endpoint" >&2
  status=1
elif ! "$cmake" --build "$development" --target data_folder_test >"$work/development-build.log" 2>&1; then
  echo "development: the database password broke the build:" >&2
  tail -30 "$work/development-build.log" >&2
  status=1
elif ! "$development/src/data_folder/data_folder_test" \
       --gtest_filter=DatabaseUrl.the_built_in_password_is_encoded_like_one_from_database_json; then
  status=1
fi
[ $status -eq 0 ] && rm -rf "$work" "$development"
exit $status

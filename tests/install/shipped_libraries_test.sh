#!/bin/sh
# usage: shipped_libraries_test.sh TABLE_FOLDER BINARY...
# Every library a shipped binary names (readelf -d, NEEDED) must be one that each Debian release
# of TABLE_FOLDER has (libraries-SUITE.txt: the soname and package of every library of a minimal
# root with what the installer asked for, made by scripts/release-check --update-tables). A
# library that only the build machine's Debian has (Debian 12's libicuuc.so.72, libfmt.so.9) would
# make the installer ask a shop on the other release for a package that does not exist.
set -u
tables=$1
shift
found=no
failed=0
for table in "$tables"/libraries-*.txt; do
  [ -f "$table" ] || continue
  found=yes
  suite=$(basename "$table" .txt)
  suite=${suite#libraries-}
  for binary in "$@"; do
    for soname in $(LC_ALL=C readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      if ! awk -v so="$soname" '$1 == so {found = 1} END {exit !found}' "$table"; then
        echo "$(basename "$binary") needs $soname, which $suite does not have ($table)"
        failed=1
      fi
    done
  done
done
if [ "$found" = no ]; then
  echo "no library tables in $tables (make them with scripts/release-check --update-tables)"
  exit 1
fi
if [ "$failed" -ne 0 ]; then
  echo "A new library for the shipped binaries: link it statically or find it at run time, or, when every"
  echo "supported Debian release has it, remake the tables with scripts/release-check --update-tables."
  exit 1
fi
echo "every library of the shipped binaries is in $(ls "$tables"/libraries-*.txt | sed 's|.*/libraries-||; s|\.txt$||' | tr '\n' ' ')"

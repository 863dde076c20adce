#!/bin/sh
# Fails when one of the given binaries names, as a library to load at start, one that is
# opened only when its feature is used (libarchive, opened to unpack an update), and prints
# the binary and the library.
set -eu
found=0
for binary in "$@"; do
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  # A binary readelf cannot read, or a static one, would pass without being looked at.
  if [ -z "$needed" ]; then
    echo "no libraries named in $binary" >&2
    exit 2
  fi
  for library in $needed; do
    case $library in
      libarchive.so*)
        echo "$binary loads $library at start"
        found=1
        ;;
    esac
  done
done
exit $found

#!/bin/sh
# Lists every class of our namespaces in the given binaries whose name starts with Fake,
# Recording or Manual (the names of test doubles) and fails when there is one. The
# ManualConnectionCheck classes are the user-run connection check, not doubles.
set -eu
found=0
for binary in "$@"; do
  symbols=$(nm -C "$binary")
  # A binary nm cannot read, or one without our code, would pass without being looked at.
  if ! printf '%s\n' "$symbols" | grep -q 'nuvrel::'; then
    echo "no symbols of ours in $binary" >&2
    exit 2
  fi
  doubles=$(printf '%s\n' "$symbols" |
    grep -oE 'nuvrel::([A-Za-z0-9_]+::|\(anonymous namespace\)::)*(Fake|Recording|Manual)[A-Za-z0-9_]*' |
    grep -vE '::ManualConnectionCheck(Settings|Tile)?$' | sort -u || true)
  if [ -n "$doubles" ]; then
    echo "test doubles in $binary:"
    printf '%s\n' "$doubles" | sed 's/^/  /'
    found=1
  fi
done
exit $found

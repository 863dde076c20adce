#!/bin/sh
# Runs a command inside a private D-Bus session with a throw-away, unlocked gnome-keyring,
# so Secret Service tests never touch the user's own keyring. The command learns the outcome
# from NUVREL_KEYRING_SESSION: "ready", or the reason the keyring could not be started.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvrel-keyring.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/run" "$scratch/data" "$scratch/config" "$scratch/cache"
export HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"

for tool in dbus-run-session dbus-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    NUVREL_KEYRING_SESSION="$tool is not installed" "$@"
    exit $?
  fi
done
if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  NUVREL_KEYRING_SESSION="gnome-keyring-daemon is not installed" "$@"
  exit $?
fi

dbus-run-session -- sh -c '
  if printf %s nuvrel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  then
    export NUVREL_KEYRING_SESSION=ready
  else
    export NUVREL_KEYRING_SESSION="gnome-keyring-daemon did not start"
  fi
  exec "$@"' sh "$@"

#!/bin/sh
# Runs a command inside a private D-Bus session bus, so bus tests never touch the user's own.
# Without dbus-run-session the command runs without a bus and its bus cases skip.
set -u
if ! command -v dbus-run-session >/dev/null 2>&1; then
  unset DBUS_SESSION_BUS_ADDRESS
  exec "$@"
fi
exec dbus-run-session -- "$@"

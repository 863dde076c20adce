#!/bin/sh
# Runs a command inside a private D-Bus session bus, so bus tests never touch the user's own.
# When no private bus can be started the command runs without one and its bus cases skip.
set -u
if command -v dbus-run-session >/dev/null 2>&1 && dbus-run-session -- true >/dev/null 2>&1; then
  exec dbus-run-session -- "$@"
fi
unset DBUS_SESSION_BUS_ADDRESS
exec "$@"

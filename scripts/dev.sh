#!/usr/bin/env bash
# Installs what is missing, builds the development environment and runs the application
# against the fake control plane on the development origin, http://127.0.0.1:8443. The fake
# prints each one-time code here and writes it to build/dev/run/one-time-codes.txt; it stops
# when the application exits. Seeded accounts: demo@nuvrel.test (an active subscription) and
# blocked@nuvrel.test (no entitlement).
set -euo pipefail
cd "$(dirname "$0")/.."

ORIGIN=http://127.0.0.1:8443
RUN_DIR=$PWD/build/dev/run

has_secret_service() {
  [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || return 1
  local names
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null) || return 1
  grep -q '"org.freedesktop.secrets"' <<<"$names" && return 0
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames 2>/dev/null) || return 1
  grep -q '"org.freedesktop.secrets"' <<<"$names"
}

if [[ -z "${NUVREL_DEV_STAGE:-}" ]]; then
  bash scripts/install-deps.sh
  JOBS=${NUVREL_JOBS:-$(nproc)}
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "$JOBS" --target nuvrel nuvrel-fake-control-plane
  mkdir -p "$RUN_DIR"
  chmod 700 "$RUN_DIR"

  # A chosen file vault (NUVREL_KEYCHAIN=vault) is used as chosen. Otherwise the application
  # needs a Secret Service; without one this run gets a private session bus with a throw-away
  # gnome-keyring, and its own data folders beside it, all gone when the run ends.
  if [[ "${NUVREL_KEYCHAIN:-}" != vault ]] && ! has_secret_service; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvrel-dev.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir -m 700 "$scratch/run" "$scratch/data" "$scratch/config" "$scratch/cache"
    echo "dev.sh: no Secret Service is running; using a private session bus with a" \
      "throw-away gnome-keyring for this run (data in $scratch, removed at the end)"
    status=0
    HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" \
      XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" \
      NUVREL_DEV_STAGE=private-keyring dbus-run-session -- bash "$0" "$@" || status=$?
    exit "$status"
  fi
fi

if [[ "${NUVREL_DEV_STAGE:-}" == private-keyring ]]; then
  # The password only unlocks a keyring that lives as long as this run.
  if ! head -c 24 /dev/urandom | base64 |
    gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    echo "dev.sh: gnome-keyring-daemon did not start; set NUVREL_KEYCHAIN=vault" \
      "(with NUVREL_KEYCHAIN_VAULT_DIR) to use the file vault instead" >&2
    exit 1
  fi
fi

# The run folder holds the one-time codes: nobody else reads it.
umask 077
fake_pid=""
stop_fake() {
  if [[ -n "$fake_pid" ]] && kill -0 "$fake_pid" 2>/dev/null; then
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
}
trap stop_fake EXIT

# Codes of an earlier run would only mislead.
rm -f "$RUN_DIR/one-time-codes.txt"
: >"$RUN_DIR/control-plane.out"
build/dev/bin/nuvrel-fake-control-plane --port 8443 --run-dir "$RUN_DIR" \
  > >(tee "$RUN_DIR/control-plane.out") 2>"$RUN_DIR/control-plane-requests.log" &
fake_pid=$!

for _ in $(seq 100); do
  [[ -s "$RUN_DIR/control-plane.out" ]] && break
  if ! kill -0 "$fake_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ "$(head -n 1 "$RUN_DIR/control-plane.out")" != "$ORIGIN" ]]; then
  echo "dev.sh: the fake control plane did not start on $ORIGIN" \
    "(see $RUN_DIR/control-plane-requests.log; is the port in use?)" >&2
  exit 1
fi
echo "dev.sh: one-time codes are also written to $RUN_DIR/one-time-codes.txt"

status=0
build/dev/bin/nuvrel "$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh

JOBS=${NUVREL_JOBS:-$(nproc)}
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$JOBS"
# Tests that need a session bus or a keyring start their own private ones.
ctest --test-dir build/ci -j "$JOBS" --output-on-failure --timeout 300 "$@"

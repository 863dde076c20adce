#!/usr/bin/env bash
# Installs what is missing, builds the development environment and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
JOBS=${NUVREL_JOBS:-$(nproc)}
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$JOBS" --target nuvrel
exec build/dev/bin/nuvrel "$@"

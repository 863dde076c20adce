#!/usr/bin/env bash
# Fails when a C++ file of ours is not formatted with the committed .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.h' '*.cpp' | grep -v '^build/')
if ((${#files[@]})); then
  clang-format --dry-run --Werror "${files[@]}"
fi

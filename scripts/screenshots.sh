#!/usr/bin/env bash
# Renders the screen scenes in the three languages under a virtual X server:
#   scripts/screenshots.sh [output-dir] [scene ...]
# Checks first that the fonts the screens need are installed (CJK faces and the symbols
# ⏻ ● ⓘ ›), since missing glyphs would make the pictures lie.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/screenshots}"
shift || true

missing=0
families="$(fc-list : family)"
for face in "Noto Sans CJK TC" "Noto Sans CJK SC" "Noto Sans"; do
  if ! grep -q "$face" <<<"$families"; then
    echo "missing font: $face (install fonts-noto-cjk and fonts-noto-core)" >&2
    missing=1
  fi
done
for symbol in 23FB 25CF 24D8 203A; do
  if [[ -z "$(fc-list ":charset=$symbol" family)" ]]; then
    echo "no installed font draws U+$symbol" >&2
    missing=1
  fi
done
((missing == 0)) || exit 1

# A test run names its own build tree.
build_dir="${NUVREL_BUILD_DIR:-build/ci}"
renderer=$build_dir/testing/gallery/nuvrel_screenshots
# Without named scenes, the connection screens and the host's own windows (updater, menu-bar
# surface) join the shell's scenes.
others=()
if (($# == 0)); then
  others=("$build_dir/testing/gallery/nuvrel_connection_screenshots"
    "$build_dir/testing/gallery/nuvrel_host_screenshots")
fi
for program in "$renderer" "${others[@]}"; do
  if [[ ! -x "$program" ]]; then
    cmake --preset ci >/dev/null
    cmake --build --preset ci -j 5 --target "$(basename "$program")"
  fi
done
xvfb-run -a -s "-screen 0 1600x1200x24" "$renderer" "$out" "$@"
for program in "${others[@]}"; do
  xvfb-run -a -s "-screen 0 1600x1200x24" "$program" "$out"
done

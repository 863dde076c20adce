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

if [[ ! -x build/ci/client/presentation/screenshots/nuvrel_screenshots ]]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j 5 --target nuvrel_screenshots
fi
xvfb-run -a -s "-screen 0 1600x1200x24" \
  build/ci/client/presentation/screenshots/nuvrel_screenshots "$out" "$@"

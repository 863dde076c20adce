#!/bin/sh
# run_with_tray.sh tray|none COMMAND...: runs COMMAND in a private X server, with an XEmbed
# tray (trayer) along the top edge or with no tray at all. A server that cannot start shows as
# skipped, never as passed.
mode=$1
shift
skip() {
  echo "[  SKIPPED ] $1"
  exit 0
}
command -v xvfb-run >/dev/null 2>&1 || skip "xvfb-run is not installed"
if [ "$mode" = tray ]; then
  command -v trayer >/dev/null 2>&1 || skip "trayer is not installed"
  command -v xdotool >/dev/null 2>&1 || skip "xdotool is not installed"
fi
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  echo started >"$0"
  mode=$1
  shift
  tray=
  if [ "$mode" = tray ]; then
    trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
      --expand true >/dev/null 2>&1 &
    tray=$!
  fi
  NUVREL_TRAY_MODE=$mode "$@"
  rc=$?
  [ -n "$tray" ] && kill "$tray" 2>/dev/null
  exit $rc' "$marker" "$mode" "$@"
rc=$?
[ -s "$marker" ] || skip "Xvfb could not start"
exit $rc

#!/usr/bin/env bash
# The performance harness (not run in CI): measures the host `nuvrel` with the UI application
# it loads beside a hello-world Qt Widgets window built here with the same compiler and Qt,
# in one virtual X server, and prints the ratios.
#   benchmarks/run.sh [launches]      (default 7 launches of each for the start-up median)
# Both programs are measured by one generic Qt plug-in built here (probe_plugin.cpp), so
# neither knows it is measured. Each launch gets fresh private XDG folders and the file vault.
set -euo pipefail
cd "$(dirname "$0")/.."
launches="${1:-7}"
root=$PWD
work=$root/build/benchmarks
mkdir -p "$work/plugins/generic"

if [[ -z "${NUVREL_BENCH_IN_X:-}" ]]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j 5 --target nuvrel nuvrel_app
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j 5 --target nuvrel_host_shell_benchmarks

  qt_flags=$(pkg-config --cflags Qt6Widgets)
  qt_libs=$(pkg-config --libs Qt6Widgets)
  # The same optimisation level as the measured build (RelWithDebInfo).
  g++ -std=c++20 -O2 -g -fPIC $qt_flags benchmarks/hello_window.cpp -o "$work/hello_window" \
    $qt_libs
  moc=/usr/lib/qt6/libexec/moc
  [[ -x $moc ]] || moc=$(command -v moc)
  "$moc" $qt_flags benchmarks/probe_plugin.cpp -o "$work/probe_plugin.moc"
  g++ -std=c++20 -O2 -fPIC -shared $qt_flags -I"$work" -Ibenchmarks \
    benchmarks/probe_plugin.cpp -o "$work/plugins/generic/libnuvrelprobe.so" $qt_libs
  exec env NUVREL_BENCH_IN_X=1 xvfb-run -a -s "-screen 0 1600x1200x24" bash "$0" "$@"
fi

nuvrel=$root/build/ci/bin/nuvrel
hello=$work/hello_window

# One launch of a program with the probe; prints the probe's lines.
launch() {
  local mode=$1
  shift
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvrel-bench.XXXXXX")
  mkdir -m 700 "$scratch/run" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/vault"
  local start
  start=$(date +%s%N)
  HOME=$scratch XDG_RUNTIME_DIR=$scratch/run XDG_DATA_HOME=$scratch/data \
    XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache \
    NUVREL_KEYCHAIN=vault NUVREL_KEYCHAIN_VAULT_DIR=$scratch/vault \
    QT_PLUGIN_PATH=$work/plugins QT_QPA_GENERIC_PLUGINS=nuvrelprobe NUVREL_PROBE_MODE=$mode \
    timeout 30 "$@" 2>&1 >/dev/null | sed -n "s/^probe /$start /p" || true
  rm -rf "$scratch"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
field() { awk -v key="$1" '$2 == key { $1 = ""; $2 = ""; sub(/^  /, ""); print; exit }'; }

startup_ms() {
  local program=$1 times=()
  for _ in $(seq "$launches"); do
    launch startup "$program" | awk '$2 == "first-paint-ns" { printf "%.1f\n", ($3 - $1) / 1e6 }'
  done | median
}

# A warm-up of each, so that neither pays for the disk cache alone.
launch startup "$hello" >/dev/null
launch startup "$nuvrel" >/dev/null
hello_start=$(startup_ms "$hello")
nuvrel_start=$(startup_ms "$nuvrel")

hello_steady=$(launch steady "$hello")
nuvrel_steady=$(launch steady "$nuvrel")
hello_rss=$(field rss-kib <<<"$hello_steady")
nuvrel_rss=$(field rss-kib <<<"$nuvrel_steady")
hello_wakeups=$(field timer-wakeups <<<"$hello_steady")
nuvrel_wakeups=$(field timer-wakeups <<<"$nuvrel_steady")
nuvrel_targets=$(field timer-targets <<<"$nuvrel_steady")

# Main-thread time of one menu-bar rate refresh: the status item's sample applied with the
# panel built and a 20-node presentation (Release build).
refresh_us=$(build/bench/host/shell/nuvrel_host_shell_benchmarks \
  --benchmark_filter=BM_ApplySample --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_ApplySample/ { print $4; exit }')

echo "Nuvrel performance harness ($launches launches each, median; Xvfb; signed out)"
printf '%-58s %10s %10s %7s %s\n' "measure" "nuvrel" "hello" "ratio" "limit"
printf '%-58s %10s %10s %7s %s\n' "cold start to first painted frame (ms)" \
  "$nuvrel_start" "$hello_start" "$(ratio "$nuvrel_start" "$hello_start")" "1.3x"
printf '%-58s %10s %10s %7s %s\n' "resident memory 3 s after start (KiB)" \
  "$nuvrel_rss" "$hello_rss" "$(ratio "$nuvrel_rss" "$hello_rss")" "1.5x"
printf '%-58s %10s %10s %7s %s\n' "timer wake-ups in 5 s, disconnected, window hidden" \
  "$nuvrel_wakeups" "$hello_wakeups" "" "0"
# The status item's 1 s traffic timer runs for the life of the process, connected or not.
[[ -n "$nuvrel_targets" ]] && echo "  nuvrel timers went to: $nuvrel_targets"
printf '%-58s %10s %10s %7s %s\n' "menu-bar rate refresh, main-thread time per sample (us)" \
  "$refresh_us" "" "" "1000"
echo "Not measured by this build: memory signed in and connected, and the client's own work"
echo "for one connect, until the UI application signs in and connects on its own."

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
  cmake --build --preset ci -j 4 --target nuvrel nuvrel_app nuvrel_e2e_tests \
    nuvrel-fake-control-plane
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j 4 --target nuvrel_host_shell_benchmarks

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

# Signed in and connected: the road's driver (the real window loading the real UI
# application, the host's services over the Linux stand-ins, the UI application's own engine
# classes signing in and connecting) against the fake control plane in a process of its own
# on a free loopback port, so that neither its memory nor its CPU time is counted.
connected_run() {
  local scratch fake_pid origin
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvrel-bench.XXXXXX")
  mkdir -m 700 "$scratch/fake"
  build/ci/bin/nuvrel-fake-control-plane --port 0 --run-dir "$scratch/fake" \
    >"$scratch/fake.out" 2>/dev/null &
  fake_pid=$!
  for _ in $(seq 50); do
    origin=$(head -n 1 "$scratch/fake.out" 2>/dev/null || true)
    [[ $origin == http://127.0.0.1:* ]] && break
    sleep 0.1
  done
  NUVREL_E2E_ROOT=$scratch/run QT_QPA_PLATFORM=xcb NUVREL_CONTROL_PLANE_ORIGIN=$origin \
    timeout 60 build/ci/bin/nuvrel_e2e_tests --e2e-child=bench-connected "$origin" \
    "$scratch/fake/one-time-codes.txt" 2>/dev/null | sed -n 's/^bench //p' || true
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
connected=$(connected_run)
bench_field() { awk -v key="$1" '$1 == key { print $2; exit }' <<<"$connected"; }
connected_rss=$(bench_field connected-rss-kib)
start_cpu=$(bench_field start-request-main-thread-cpu-ms)
start_wall=$(bench_field start-request-wall-ms)
connect_cpu=$(bench_field connect-main-thread-cpu-ms)
connect_wall=$(bench_field connect-wall-ms)

# Main-thread time of one menu-bar rate refresh: the status item's sample applied with the
# panel built and a 20-node presentation (Release build).
refresh_us=$(build/bench/host/shell/nuvrel_host_shell_benchmarks \
  --benchmark_filter=BM_ApplySample --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_ApplySample/ { print $4; exit }')

echo "Nuvrel performance harness ($launches launches each, median; Xvfb; signed out unless a row says so)"
printf '%-58s %10s %10s %7s %s\n' "measure" "nuvrel" "hello" "ratio" "limit"
printf '%-58s %10s %10s %7s %s\n' "cold start to first painted frame (ms)" \
  "$nuvrel_start" "$hello_start" "$(ratio "$nuvrel_start" "$hello_start")" "1.3x"
printf '%-58s %10s %10s %7s %s\n' "resident memory 3 s after start (KiB)" \
  "$nuvrel_rss" "$hello_rss" "$(ratio "$nuvrel_rss" "$hello_rss")" "1.5x"
printf '%-58s %10s %10s %7s %s\n' "resident memory 3 s after connect, signed in (KiB)" \
  "$connected_rss" "$hello_rss" "$(ratio "$connected_rss" "$hello_rss")" "1.5x"
printf '%-58s %10s %10s %7s %s\n' "timer wake-ups in 5 s, disconnected, window hidden" \
  "$nuvrel_wakeups" "$hello_wakeups" "" "0"
# The status item's 1 s traffic timer runs for the life of the process, connected or not.
[[ -n "$nuvrel_targets" ]] && echo "  nuvrel timers went to: $nuvrel_targets"
printf '%-58s %10s %10s %7s %s\n' "menu-bar rate refresh, main-thread time per sample (us)" \
  "$refresh_us" "" "" "1000"
printf '%-58s %10s %10s %7s %s\n' "one connect: main-thread CPU to the VPN start request (ms)" \
  "$start_cpu" "" "" "20"
printf '%-58s %10s %10s %7s %s\n' "one connect: main-thread CPU to attested connected (ms)" \
  "$connect_cpu" "" "" ""
echo "  the connect's wall time: ${start_wall} ms to the start request, ${connect_wall} ms to"
echo "  connected, mostly the fake's 400 ms preparation and the stand-in's start; the CPU time"
echo "  also holds the host's own work on the main thread (routing check, journal), so it is an"
echo "  upper bound of the client's. The connected process is the road's driver: the real"
echo "  window and UI application, with the UI application's engine classes linked beside them."

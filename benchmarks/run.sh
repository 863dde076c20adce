#!/usr/bin/env bash
# The performance harness (not run in CI): measures the host `nuvrel` with the UI application
# it loads beside a hello-world Qt Widgets window built here with the same compiler and Qt,
# in one virtual X server, and prints the ratios.
#   benchmarks/run.sh [launches]      (default 7 launches of each for the start-up median)
#   NUVREL_JOBS=n                     build jobs (default 4)
# Each idle row is one launch; a timer-by-timer trace of the main thread's timer events comes
# from the probe with NUVREL_PROBE_TRACE=1 (see probe_plugin.cpp).
# Both programs are measured by one generic Qt plug-in built here (probe_plugin.cpp), so
# neither knows it is measured. Each launch gets fresh private XDG folders and the file vault.
set -euo pipefail
cd "$(dirname "$0")/.."
launches="${1:-7}"
jobs="${NUVREL_JOBS:-4}"
root=$PWD
work=$root/build/benchmarks
mkdir -p "$work/plugins/generic"

if [[ -z "${NUVREL_BENCH_IN_X:-}" ]]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$jobs" --target nuvrel nuvrel_app nuvrel_e2e_tests \
    nuvrel-fake-control-plane
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "$jobs" --target nuvrel_host_shell_benchmarks \
    nuvrel_full_host_journals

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

# Fresh private XDG folders and file vault for one launch; the function named by $prepare (if
# any) fills them first. Prints the folder.
new_scratch() {
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvrel-bench.XXXXXX")
  mkdir -m 700 "$scratch/run" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/vault"
  if [[ -n ${prepare:-} ]]; then "$prepare" "$scratch"; fi
  echo "$scratch"
}
# Runs a command with the private folders of $1.
in_scratch() {
  local scratch=$1
  shift
  HOME=$scratch XDG_RUNTIME_DIR=$scratch/run XDG_DATA_HOME=$scratch/data \
    XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache \
    NUVREL_KEYCHAIN=vault NUVREL_KEYCHAIN_VAULT_DIR=$scratch/vault \
    QT_PLUGIN_PATH=$work/plugins QT_QPA_GENERIC_PLUGINS=nuvrelprobe "$@"
}

# The same, replacing the (background) shell, so that $! is the program's own pid.
exec_in_scratch() {
  local scratch=$1
  shift
  exec env HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" \
    XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" \
    NUVREL_KEYCHAIN=vault NUVREL_KEYCHAIN_VAULT_DIR="$scratch/vault" \
    QT_PLUGIN_PATH="$work/plugins" QT_QPA_GENERIC_PLUGINS=nuvrelprobe "$@"
}

# One launch of a program with the probe; prints the probe's lines.
launch() {
  local mode=$1
  shift
  local scratch start
  scratch=$(new_scratch)
  start=$(date +%s%N)
  in_scratch "$scratch" env NUVREL_PROBE_MODE="$mode" \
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
# Starts the fake control plane on a free loopback port with its files in $1; sets fake_pid
# and origin.
start_fake() {
  mkdir -m 700 "$1"
  build/ci/bin/nuvrel-fake-control-plane --port 0 --run-dir "$1" >"$1.out" 2>/dev/null &
  fake_pid=$!
  for _ in $(seq 50); do
    origin=$(head -n 1 "$1.out" 2>/dev/null || true)
    [[ $origin == http://127.0.0.1:* ]] && break
    sleep 0.1
  done
}
stop_fake() {
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
}
connected_run() {
  local scratch fake_pid origin
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvrel-bench.XXXXXX")
  start_fake "$scratch/fake"
  NUVREL_E2E_ROOT=$scratch/run QT_QPA_PLATFORM=xcb NUVREL_CONTROL_PLANE_ORIGIN=$origin \
    timeout 60 build/ci/bin/nuvrel_e2e_tests --e2e-child=bench-connected "$origin" \
    "$scratch/fake/one-time-codes.txt" 2>/dev/null | sed -n 's/^bench //p' || true
  stop_fake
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
  awk -F, '/BM_ApplySample/ { print $4; exit }' || true)

# ---- Measured from outside the process ----

# Exec to the first visible window, polled with xdotool every 5 ms; the program is ended then.
mapped_ms() {
  local program=$1 scratch pid start end
  scratch=$(new_scratch)
  start=$(date +%s%N)
  # Without the probe, which ends a start-up run at its first paint.
  exec_in_scratch "$scratch" env -u QT_QPA_GENERIC_PLUGINS "$program" >/dev/null 2>&1 &
  pid=$!
  end=""
  for _ in $(seq 2000); do
    if xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; then
      end=$(date +%s%N)
      break
    fi
    sleep 0.005
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$scratch"
  if [[ -n $end ]]; then awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }'; fi
}
mapped_median() {
  local program=$1
  for _ in $(seq "$launches"); do
    mapped_ms "$program"
  done | median
}

# "tid name switches" of every thread of $1: voluntary and involuntary context switches, each
# one wake-up of that thread.
thread_switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" -v name="$(tr ' ' '_' <"$task/comm" 2>/dev/null)" \
      '/ctxt_switches/ { n += $2 } END { print tid, name, n }' "$task/status" 2>/dev/null || true
  done
}
# "name:wakeups" per thread name (threads of one name summed) between two thread_switches.
switch_delta() {
  awk 'NR == FNR { before[$1] = $3; next }
       { n[$2] += $3 - (($1 in before) ? before[$1] : 0) }
       END { for (k in n) if (n[k] > 0) printf "%s:%d\n", k, n[k] }' "$1" "$2" | sort -t: -k2 -nr
}
# Resident KiB of $1 by kind of mapping: fonts, libraries, heap and anonymous, other.
rss_breakdown() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { path = $6 }
       /^Rss:/ { if (path ~ /\.(ttc|ttf|otf)$/) f += $2; else if (path ~ /\.so/) l += $2;
                 else if (path == "" || path ~ /^\[(heap|anon)/) h += $2; else o += $2 }
       END { printf "fonts %d KiB, libraries %d KiB, heap and anonymous %d KiB, other %d KiB\n",
             f, l, h, o }' /proc/"$1"/smaps 2>/dev/null || true
}

# "name=KiB" of each mapping of $1 by resident size (libraries and files by file name, the
# heap, and other anonymous memory), largest first.
rss_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { n = split($6, p, "/"); path = (n ? p[n] : "[anon]") }
       /^Rss:/ { r[path] += $2 }
       END { for (k in r) if (r[k] >= 64) printf "%s=%d\n", k, r[k] }' /proc/"$1"/smaps 2>/dev/null |
    sort -t= -k2 -nr | tr '\n' ' ' || true
}
# The anonymous, file-backed and shared resident totals of $1.
rss_kinds() {
  awk '/^Rss(Anon|File|Shmem):/ { printf "%s %d KiB, ", $1, $2 }' /proc/"$1"/status 2>/dev/null |
    sed 's/, $//' || true
}
# The mappings in the "rss-by-mapping" line $1 that are at least 128 KiB larger than in $2 (or
# missing there), the twelve largest differences first.
rss_beyond() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(b, hb, " "); for (i = 1; i <= n; i++) { split(hb[i], kv, "="); h[kv[1]] = kv[2] }
    n = split(a, nb, " ")
    for (i = 1; i <= n; i++) {
      split(nb[i], kv, "="); d = kv[2] - h[kv[1]]
      if (d >= 128) printf "%d %s\n", d, kv[1]
    }
  }' | sort -nr | head -n 12 | awk '{ printf "%s +%d, ", $2, $1 }' | sed 's/, $//'
}

# One long launch, window hidden at 3.5 s: resident memory and where it goes at 3 s, then after
# a 15 s settle the wake-ups of each thread over 10 s, the bytes handed to write() and the
# bytes of files rewritten in its folders over `write_s` seconds. Prints "key value" lines.
idle_profile() {
  local program=$1 write_s=${2:-0} scratch pid a b io0 io1 marker
  scratch=$(new_scratch)
  exec_in_scratch "$scratch" env NUVREL_PROBE_MODE=steady NUVREL_PROBE_IDLE_FROM_MS=600000 \
    NUVREL_PROBE_IDLE_TO_MS=600000 "$program" >/dev/null 2>&1 &
  pid=$!
  sleep 3
  echo "rss-kib $(awk '/^VmRSS:/ { print $2 }' /proc/$pid/status 2>/dev/null)"
  echo "rss-breakdown $(rss_breakdown "$pid")"
  echo "rss-by-mapping $(rss_by_mapping "$pid")"
  echo "rss-kinds $(rss_kinds "$pid")"
  sleep 12
  a=$(mktemp) b=$(mktemp)
  thread_switches "$pid" >"$a"
  sleep 10
  thread_switches "$pid" >"$b"
  echo "wakeups $(switch_delta "$a" "$b" | awk -F: '{ n += $2 } END { print n + 0 }')"
  echo "wakeups-by-thread $(switch_delta "$a" "$b" | tr '\n' ' ')"
  if ((write_s > 0)); then
    marker=$scratch/.marker
    touch "$marker"
    io0=$(awk '/^wchar:/ { print $2 }' /proc/$pid/io 2>/dev/null)
    sleep "$write_s"
    io1=$(awk '/^wchar:/ { print $2 }' /proc/$pid/io 2>/dev/null)
    echo "write-call-bytes $((io1 - io0))"
    echo "file-bytes $(find "$scratch" -type f -newer "$marker" -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$a" "$b"
  rm -rf "$scratch"
}
pfield() { awk -v key="$1" '$1 == key { $1 = ""; sub(/^ /, ""); print; exit }'; }

config_dir() { echo "$1/config/com.nuvrel.client"; }
# The stored language of the UI application.
with_language() {
  mkdir -p "$(config_dir "$1")"
  printf '[General]\nui.nuvrel_locale=%s\n' "$language" >"$(config_dir "$1")/user-defaults.conf"
}
# The connection event log at its cap (events of the last hour), in the file it now has.
full_stores() {
  mkdir -p "$(config_dir "$1")"
  /usr/bin/python3 "$root/benchmarks/full_event_log.py" \
    "$(config_dir "$1")/connection-diagnostics-v1.json"
}

# Both host journals at their caps, made once per run by the journals' own code (update events
# recorded through the update journal; an extension journal at its cap read once through the
# host's transport into its cache), copied into each launch's data home.
journals=$work/full-host-journals
rm -rf "$journals"
mkdir -m 700 "$journals"
journal_sizes=$(build/bench/host/diagnostics/nuvrel_full_host_journals "$journals")
full_journals() {
  mkdir -p "$1/data"
  cp -a "$journals/Nuvrel" "$1/data/"
}
# The issue's "full stores": the connection event log and both host journals.
full_stores_and_journals() {
  full_stores "$1"
  full_journals "$1"
}
# Launches of nuvrel in probe mode $1, with each prepare named after it (none: "empty"),
# interleaved round by round so that a load on the machine falls on both sides. Prints
# "name key value" lines: "paint" (ms from exec to the first painted frame), "rss-kib" and
# "heap-in-use-kib" (3 s after start).
interleaved() {
  local mode=$1 rounds=$2 name fn
  shift 2
  for _ in $(seq "$rounds"); do
    for name in "$@"; do
      fn=$name
      [[ $name == empty ]] && fn=""
      prepare=$fn NUVREL_PROBE_IDLE_FROM_MS=3100 NUVREL_PROBE_IDLE_TO_MS=3200 \
        launch "$mode" "$nuvrel" | awk -v name="$name" '
          $2 == "first-paint-ns" { printf "%s paint %.1f\n", name, ($3 - $1) / 1e6 }
          $2 == "rss-kib" || $2 == "heap-in-use-kib" { print name, $2, $3 }'
    done
  done
}
# "median lowest highest" of the values of name $1 and key $2 in interleaved's lines.
spread() {
  awk -v name="$1" -v key="$2" '$1 == name && $2 == key { print $3 }' | sort -n |
    awk '{ a[NR] = $1 } END { if (NR == 0) { print "n/a n/a n/a"; exit }
         m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print m, a[1], a[NR] }'
}

hello_mapped=$(mapped_median "$hello")
nuvrel_mapped=$(mapped_median "$nuvrel")

hello_idle=$(idle_profile "$hello" 60)
nuvrel_idle=$(idle_profile "$nuvrel")
# Signed in and disconnected: the road's driver signs the demo account in over the launch's
# own folders (their layout is the driver's, but for HOME) against the fake control plane,
# which keeps answering on loopback while the measured launch idles; the tunnel the sign-in
# connected ends with the driver's process.
signed_in_fake=$(mktemp -d "${TMPDIR:-/tmp}/nuvrel-bench.XXXXXX")
start_fake "$signed_in_fake/fake"
signed_in() {
  NUVREL_E2E_ROOT=$1 QT_QPA_PLATFORM=xcb NUVREL_CONTROL_PLANE_ORIGIN=$origin \
    timeout 90 "$root/build/ci/bin/nuvrel_e2e_tests" --e2e-child=signed-in "$origin" \
    "$signed_in_fake/fake/one-time-codes.txt" >/dev/null 2>&1 || echo "signed-in-failed" >&2
}
nuvrel_signed_in=$(prepare=signed_in NUVREL_CONTROL_PLANE_ORIGIN=$origin idle_profile "$nuvrel")
stop_fake
rm -rf "$signed_in_fake"
nuvrel_full=$(prepare=full_stores idle_profile "$nuvrel" 60)
# At least 15 interleaved rounds: the difference is a few ms on a start of about 80.
start_rounds=$((launches > 15 ? launches : 15))
start_runs=$(interleaved startup "$start_rounds" empty full_stores_and_journals)
read -r empty_start empty_start_low empty_start_high <<<"$(spread empty paint <<<"$start_runs")"
read -r full_start full_start_low full_start_high \
  <<<"$(spread full_stores_and_journals paint <<<"$start_runs")"
# Resident memory and live heap 3 s after start with both host journals full, against empty.
journal_runs=$(interleaved steady 5 empty full_journals)
median_of() { spread "$1" "$2" <<<"$journal_runs" | cut -d' ' -f1; }
declare -A language_rss
for language in zh-Hant zh-Hans en; do
  language_rss[$language]=$(prepare=with_language launch steady "$nuvrel" | field rss-kib)
done

echo "Nuvrel performance harness ($launches launches each, median; Xvfb; signed out unless a row says so)"
printf '%-58s %10s %10s %7s %s\n' "measure" "nuvrel" "hello" "ratio" "limit"
printf '%-58s %10s %10s %7s %s\n' "cold start to first painted frame (ms)" \
  "$nuvrel_start" "$hello_start" "$(ratio "$nuvrel_start" "$hello_start")" "1.3x"
printf '%-58s %10s %10s %7s %s\n' "resident memory 3 s after start (KiB)" \
  "$nuvrel_rss" "$hello_rss" "$(ratio "$nuvrel_rss" "$hello_rss")" "1.8x"
printf '%-58s %10s %10s %7s %s\n' "resident memory 3 s after connect, signed in (KiB)" \
  "$connected_rss" "$hello_rss" "$(ratio "$connected_rss" "$hello_rss")" ""
printf '%-58s %10s %10s %7s %s\n' "exec to window mapped, from outside (ms)" \
  "$nuvrel_mapped" "$hello_mapped" "$(ratio "$nuvrel_mapped" "$hello_mapped")" "1.3x"
printf '%-58s %10s %10s %7s %s\n' "first painted frame, full stores and journals vs empty (ms)" \
  "$full_start" "$empty_start" "$(ratio "$full_start" "$empty_start")" "1.2x of empty"
echo "  $start_rounds interleaved rounds; full ${full_start_low}-${full_start_high} ms," \
  "empty ${empty_start_low}-${empty_start_high} ms"
printf '%-58s %10s %10s %7s %s\n' "timer wake-ups in 5 s, disconnected, window hidden" \
  "$nuvrel_wakeups" "$hello_wakeups" "" "0"
hello_wake=$(pfield wakeups <<<"$hello_idle")
nuvrel_wake=$(pfield wakeups <<<"$nuvrel_idle")
printf '%-58s %10s %10s %7s %s\n' "wake-ups per 10 s, all threads, signed out, idle" \
  "$nuvrel_wake" "$hello_wake" "+$((nuvrel_wake - hello_wake))" "hello +3"
echo "  nuvrel by thread: $(pfield wakeups-by-thread <<<"$nuvrel_idle")"
echo "  hello by thread:  $(pfield wakeups-by-thread <<<"$hello_idle")"
signed_in_wake=$(pfield wakeups <<<"$nuvrel_signed_in")
printf '%-58s %10s %10s %7s %s\n' "wake-ups per 10 s, all threads, signed in, disconnected" \
  "$signed_in_wake" "$hello_wake" "+$((signed_in_wake - hello_wake))" "hello +3"
echo "  nuvrel by thread: $(pfield wakeups-by-thread <<<"$nuvrel_signed_in")"
full_wake=$(pfield wakeups <<<"$nuvrel_full")
printf '%-58s %10s %10s %7s %s\n' "wake-ups per 10 s, all threads, full stores, idle" \
  "$full_wake" "$hello_wake" "+$((full_wake - hello_wake))" "hello +3"
echo "  nuvrel by thread: $(pfield wakeups-by-thread <<<"$nuvrel_full")"
printf '%-58s %10s %10s %7s %s\n' "bytes of files rewritten per idle minute, full stores" \
  "$(pfield file-bytes <<<"$nuvrel_full")" "$(pfield file-bytes <<<"$hello_idle")" "" "4096"
printf '%-58s %10s %10s %7s %s\n' "bytes handed to write() per idle minute (files, sockets)" \
  "$(pfield write-call-bytes <<<"$nuvrel_full")" "$(pfield write-call-bytes <<<"$hello_idle")" "" ""
empty_rss=$(pfield rss-kib <<<"$nuvrel_idle")
full_rss=$(pfield rss-kib <<<"$nuvrel_full")
printf '%-58s %10s %10s %7s %s\n' "resident memory 3 s after start, full stores (KiB)" \
  "$full_rss" "$empty_rss" "+$((full_rss - empty_rss))" "+3072"
journal_stored=$(awk '{ n += $2 } END { print n + 0 }' <<<"$journal_sizes")
journal_heap=$(($(median_of full_journals heap-in-use-kib) - $(median_of empty heap-in-use-kib)))
journal_rss=$(($(median_of full_journals rss-kib) - $(median_of empty rss-kib)))
printf '%-58s %10s %10s %7s %s\n' "host journals full: live heap above empty (KiB), stored" \
  "$journal_heap" "$((journal_stored / 1024))" "$(ratio "$journal_heap" "$((journal_stored / 1024))")" \
  "3x"
printf '%-58s %10s %10s %7s %s\n' "host journals full: resident memory above empty (KiB)" \
  "$journal_rss" "$((journal_stored / 1024))" "$(ratio "$journal_rss" "$((journal_stored / 1024))")" \
  "3x"
echo "  5 interleaved rounds, medians at 3 s; stored: $(awk '{ sub(".*/Nuvrel/", ""); printf "%s ", $0 }' \
  <<<"$journal_sizes")bytes"
for language in zh-Hant zh-Hans en; do
  limit=1.8x
  [[ $language == en ]] && limit=1.6x
  printf '%-58s %10s %10s %7s %s\n' "resident memory 3 s after start, $language (KiB)" \
    "${language_rss[$language]}" "$hello_rss" "$(ratio "${language_rss[$language]}" "$hello_rss")" \
    "$limit"
done
echo "  nuvrel resident at 3 s: $(pfield rss-breakdown <<<"$nuvrel_idle")"
echo "  with full stores:       $(pfield rss-breakdown <<<"$nuvrel_full")"
echo "  hello resident at 3 s:  $(pfield rss-breakdown <<<"$hello_idle")"
echo "  nuvrel by kind:         $(pfield rss-kinds <<<"$nuvrel_idle")"
echo "  hello by kind:          $(pfield rss-kinds <<<"$hello_idle")"
echo "  nuvrel beyond hello (KiB, largest first):"
echo "    $(rss_beyond "$(pfield rss-by-mapping <<<"$nuvrel_idle")" "$(pfield rss-by-mapping <<<"$hello_idle")")"
echo "  full stores beyond empty (KiB):"
echo "    $(rss_beyond "$(pfield rss-by-mapping <<<"$nuvrel_full")" "$(pfield rss-by-mapping <<<"$nuvrel_idle")")"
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

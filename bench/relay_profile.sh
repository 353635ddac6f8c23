#!/usr/bin/env bash
# Profiles the relay peer benchmark (bench/relay_peer.sh) while it runs, as
# root, after a RelWithDebInfo build in build/:
#   bench/relay_profile.sh cpu   [OUT_DIR]   perf record of the four-peer part
#   bench/relay_profile.sh threads [OUT_DIR]  CPU per kind of thread of the
#                                             four-peer part, from /proc (no
#                                             perf, so no overhead of its own)
#   bench/relay_profile.sh trip  [OUT_DIR]   perf trace (socket calls, with
#                                             thread and time) and perf sched
#                                             of the round-trip part
# Reports land in OUT_DIR (default /tmp/relay-profile): cpu.txt (by thread,
# by library, by symbol), threads.txt, trip.txt (the calls in order; split
# into legs by bench/relay_trip.py) and sched.txt (wake-up latencies per
# thread). The benchmark's own figures are in bench.txt; under perf they are
# worse than in a run of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-cpu}"
out="${2:-/tmp/relay-profile}"
mkdir -p "$out"
build="${BUILD_DIR:-build}"

BUILD_DIR="$build" bench/relay_peer.sh >"$out/bench.txt" 2>"$out/bench.err" &
runner=$!

# The benchmark started here, found among the runner's descendants (the
# namespace, the display and the bus sit between them): never a process of
# the same name that someone else runs on this machine. Its echo server is a
# forked child of the same name, so the one whose parent is named otherwise.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
name_of() { ps -o comm= -p "$1" 2>/dev/null || true; }
bench=""
for _ in $(seq 100); do
  for p in $(descendants "$runner"); do
    if [ "$(name_of "$p")" = relay_peer_benc ] &&
      [ "$(name_of "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')")" != relay_peer_benc ]; then
      bench=$p
      break
    fi
  done
  [ -n "$bench" ] && break
  sleep 0.2
done
[ -n "$bench" ] || { echo "the benchmark did not start" >&2; exit 1; }

threads() { ls "/proc/$bench/task" 2>/dev/null | wc -l; }
# Waits until the process has at least N threads (about 12 a peer).
wait_threads() {
  for _ in $(seq 600); do
    [ "$(threads)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

case "$mode" in
  cpu)
    # The first part has one peer (about 18 threads), the second four.
    wait_threads 50
    sleep 5
    perf record -F 999 --call-graph dwarf,16384 -p "$bench" -o "$out/cpu.data" -- sleep 4 2>/dev/null
    {
      echo "== by thread"
      perf report -i "$out/cpu.data" --no-children --sort comm --stdio 2>/dev/null | grep -v '^$' | head -40
      echo "== by library"
      perf report -i "$out/cpu.data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -30
      echo "== by symbol"
      perf report -i "$out/cpu.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null |
        grep -E '^ +[0-9]' | head -80
      echo "== inclusive"
      perf report -i "$out/cpu.data" --children --sort sym --stdio -g none 2>/dev/null |
        grep -E '^ +[0-9]' | head -80
    } >"$out/cpu.txt"
    ;;
  threads)
    wait_threads 50
    sleep 5
    # utime + stime per thread, 4 s apart, summed by name (digits dropped:
    # "nicesrc3:src" counts as "nicesrc:src").
    python3 - "$bench" >"$out/threads.txt" <<'PY'
import collections, glob, os, re, sys, time
def sample(pid):
    by = collections.Counter()
    for t in glob.glob(f"/proc/{pid}/task/*"):
        try:
            comm = open(t + "/comm").read().strip()
            rest = open(t + "/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        by[re.sub(r"[0-9]+", "", comm)] += int(rest[11]) + int(rest[12])  # utime, stime
    return by
a = sample(sys.argv[1]); time.sleep(4); b = sample(sys.argv[1])
hz = os.sysconf("SC_CLK_TCK")
rows = sorted(((b[k] - a.get(k, 0)) / hz / 4 * 100, k) for k in b)
for share, name in reversed(rows):
    print(f"{share:6.1f} % of a core  {name}")
print(f"{sum(r[0] for r in rows):6.1f} % of a core  all")
PY
    ;;
  trip)
    wait_threads 12
    sleep 3
    timeout -s INT 2 perf trace -p "$bench" -e sendmsg,sendto,recvmsg,recvfrom,futex -o "$out/trip.txt" \
      >/dev/null 2>&1 || true
    timeout -s INT 2 perf sched record -p "$bench" -o "$out/sched.data" >/dev/null 2>&1 || true
    perf sched latency -i "$out/sched.data" --sort max 2>/dev/null | head -40 >"$out/sched.txt" || true
    ;;
  *)
    echo "usage: $0 cpu|threads|trip [OUT_DIR]" >&2
    exit 2
    ;;
esac
wait "$runner" || true
echo "reports in $out"

#!/bin/bash
# Start-up benchmark of the client against the stand-in site, with WebKit's
# MiniBrowser loading the same page as the floor.
#
#   bench/startup.sh [runs]        (default 5; BUILD=<build folder>, default build)
#
# Runs itself under xvfb-run and a private session bus when there is no
# display. Per run, each program gets a fresh HOME. Measured, median of the
# runs:
#   splash   process start -> the splash page's probe reaches the site
#            (the page has loaded and run its script)
#   game     process start -> the game page's load event (reported by the page)
#   pss      resident memory (PSS) of the program and all its WebKit
#            processes, 2 s after the game page loaded
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
RUNS=${1:-5}
MINIBROWSER=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
CLIENT=$BUILD/bin/quarnel
SITE=$BUILD/bin/quarnel-site

if [[ -z "${DISPLAY:-}" && -z "${QUARNEL_BENCH_INNER:-}" ]]; then
    exec env QUARNEL_BENCH_INNER=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi
for f in "$CLIENT" "$SITE" "$MINIBROWSER"; do
    [[ -x "$f" ]] || { echo "missing $f (build the targets quarnel and quarnel-site)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/quarnel-bench-XXXXXX)
cleanup() {
    for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# The program and every process below it.
tree() {
    local pid=$1
    echo "$pid"
    for c in $(ps -o pid= --ppid "$pid" 2>/dev/null); do tree "$c"; done
}

pss_kb() {
    local total=0 kb
    for p in $(tree "$1"); do
        kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
        total=$(( total + ${kb:-0} ))
    done
    echo "$total"
}

# First "@<µs> <text>" line of the site's output that contains the text.
site_time() {
    grep -m1 -F "$2" "$1" | sed -n 's/^@\([0-9]*\) .*/\1/p'
}

wait_for() {
    local file=$1 text=$2 deadline=$(( $(date +%s) + 60 ))
    until grep -qF "$text" "$file" 2>/dev/null; do
        (( $(date +%s) < deadline )) || { echo "timed out waiting for '$text' in $file" >&2; return 1; }
        sleep 0.01
    done
}

start_site() {
    local out=$1
    "$SITE" --log-times --js "/=site.report('page loaded')" > "$out" 2>&1 &
    SITE_PID=$!
    wait_for "$out" "listening on"
    PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)
}

run_client() {
    local dir=$WORK/client-$1
    mkdir -p "$dir/home"
    start_site "$dir/site.out"
    local t0; t0=$(now_us)
    env -i PATH="$PATH" HOME="$dir/home" DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY=$XAUTHORITY} LANG=C.UTF-8 \
        NO_AT_BRIDGE=1 GTK_A11Y=none DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" VEXA_ORIGIN="http://127.0.0.1:$PORT" \
        "$CLIENT" > "$dir/client.out" 2>&1 &
    local pid=$!
    wait_for "$dir/site.out" "report: page loaded"
    sleep 2
    local pss; pss=$(pss_kb "$pid")
    local splash game
    splash=$(site_time "$dir/site.out" "GET /api/changelog")
    game=$(site_time "$dir/site.out" "report: page loaded")
    kill -TERM -- "$pid" 2>/dev/null || true
    for p in $(tree "$pid"); do kill "$p" 2>/dev/null || true; done
    wait "$pid" 2>/dev/null || true
    kill "$SITE_PID" 2>/dev/null || true
    wait "$SITE_PID" 2>/dev/null || true
    echo "$(( (splash - t0) / 1000 )) $(( (game - t0) / 1000 )) $(( pss / 1024 ))"
}

run_minibrowser() {
    local dir=$WORK/mini-$1
    mkdir -p "$dir/home"
    start_site "$dir/site.out"
    local t0; t0=$(now_us)
    env -i PATH="$PATH" HOME="$dir/home" DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY=$XAUTHORITY} LANG=C.UTF-8 \
        NO_AT_BRIDGE=1 GTK_A11Y=none DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
        "$MINIBROWSER" "http://127.0.0.1:$PORT/" > "$dir/mini.out" 2>&1 &
    local pid=$!
    wait_for "$dir/site.out" "report: page loaded"
    sleep 2
    local pss; pss=$(pss_kb "$pid")
    local game; game=$(site_time "$dir/site.out" "report: page loaded")
    for p in $(tree "$pid"); do kill "$p" 2>/dev/null || true; done
    wait "$pid" 2>/dev/null || true
    kill "$SITE_PID" 2>/dev/null || true
    wait "$SITE_PID" 2>/dev/null || true
    echo "- $(( (game - t0) / 1000 )) $(( pss / 1024 ))"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

: > "$WORK/client.txt"
: > "$WORK/mini.txt"
for i in $(seq "$RUNS"); do
    c=$(run_client "$i"); echo "run $i client:      splash ${c%% *} ms, game $(echo "$c" | cut -d' ' -f2) ms, pss ${c##* } MiB"
    echo "$c" >> "$WORK/client.txt"
    m=$(run_minibrowser "$i"); echo "run $i MiniBrowser: page $(echo "$m" | cut -d' ' -f2) ms, pss ${m##* } MiB"
    echo "$m" >> "$WORK/mini.txt"
done

c_splash=$(cut -d' ' -f1 "$WORK/client.txt" | median)
c_game=$(cut -d' ' -f2 "$WORK/client.txt" | median)
c_pss=$(cut -d' ' -f3 "$WORK/client.txt" | median)
m_game=$(cut -d' ' -f2 "$WORK/mini.txt" | median)
m_pss=$(cut -d' ' -f3 "$WORK/mini.txt" | median)
echo
echo "median of $RUNS runs"
printf '%-34s %8s %12s\n' "" "client" "MiniBrowser"
printf '%-34s %8s %12s\n' "start -> splash page loaded (ms)" "$c_splash" "-"
printf '%-34s %8s %12s\n' "start -> game page loaded (ms)" "$c_game" "$m_game"
printf '%-34s %8s %12s\n' "PSS with WebKit processes (MiB)" "$c_pss" "$m_pss"
awk -v a="$c_game" -v b="$m_game" -v c="$c_pss" -v d="$m_pss" \
    'BEGIN { printf "ratios client/MiniBrowser: time %.2f, memory %.2f\n", a / b, c / d }'

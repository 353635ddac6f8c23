#!/bin/bash
# Start-up benchmark of the client against the stand-in site, with WebKit's
# MiniBrowser loading the same page as the floor.
#
#   bench/startup.sh [runs]        (default 5; BUILD=<build folder>, default build)
#
# BASE=<another build folder> adds that build's client to every round, for a
# before/after comparison on a noisy machine.
#
# SITE_ARGS=<arguments> gives the stand-in site further arguments, for
# example "--isolate" for a site whose pages are cross-origin isolated.
#
# KEYED=1 adds the client with a test update key built in (the build's
# tests/quarnel_keyed), whose update check at start finds the release
# current. Its release endpoint is the built-in origin, so the whole run
# then goes into a private network and mount namespace (root): there the
# built-in host names loopback, a test CA stands in for the system's roots,
# and `openssl s_server` serves a manifest of this build's own version. No
# packet leaves the namespace.
#
# Runs itself under xvfb-run and a private session bus when there is no
# display. Per run, each program gets a fresh HOME; the programs take turns
# in a different order every round, and each starts only once everything the
# previous one started has gone. Measured, median of the runs:
#   splash   process start -> the splash page's probe reaches the site
#            (the page has loaded and run its script)
#   game     process start -> the game page's load event (reported by the page)
#   pss      resident memory (PSS) of the program and all its WebKit
#            processes, 2 s after the game page loaded
#   uss      the same processes' private memory (USS) at the same time: it
#            does not move with whatever else on the machine maps the same
#            libraries, as PSS does
set -euo pipefail
# run() goes as $(run ...), where bash would drop -e: a wait that timed out
# there must end the script, not carry on with missing times.
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
BASE=${BASE:-}
RUNS=${1:-5}
MINIBROWSER=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
SITE=$BUILD/bin/quarnel-site

KEYED_CLIENT=$BUILD/tests/quarnel_keyed
if [[ -n "${KEYED:-}" && -z "${QUARNEL_BENCH_NS:-}" ]]; then
    [[ -x $KEYED_CLIENT ]] || { echo "missing $KEYED_CLIENT (build the target quarnel_keyed)" >&2; exit 1; }
    exec env QUARNEL_BENCH_NS=1 unshare -n -m -- "$0" "$@"
fi
if [[ -n "${KEYED:-}" && -z "${QUARNEL_BENCH_RELEASE:-}" ]]; then
    ip link set lo up
    # An address besides loopback: the resolver answers only when the
    # machine seems to have one (AI_ADDRCONFIG). Both ends stay inside.
    ip link add q0 type veth peer name q1
    ip addr add 198.51.100.7/24 dev q0
    ip link set q0 up
    ip link set q1 up
    rel=$(mktemp -d /tmp/quarnel-release-XXXXXX)
    host=$(sed -n 's|^DEFAULT_ORIGIN:STRING=https://||p' "$BUILD/CMakeCache.txt")
    version=$(sed -n 's/^QUARNEL_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=bench CA" \
        -keyout "$rel/ca.key" -out "$rel/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" \
        -keyout "$rel/site.key" -out "$rel/site.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s\n' "$host" > "$rel/ext"
    openssl x509 -req -in "$rel/site.csr" -CA "$rel/ca.pem" -CAkey "$rel/ca.key" -CAcreateserial -days 2 \
        -extfile "$rel/ext" -out "$rel/site.pem" 2>/dev/null
    printf '127.0.0.1 localhost %s\n' "$host" > "$rel/hosts"
    mount --bind "$rel/hosts" /etc/hosts
    mount --bind "$rel/ca.pem" /etc/ssl/certs/ca-certificates.crt
    mkdir -p "$rel/www/quarnel/client/releases/latest/download"
    printf '{"version":"%s","platforms":{"linux-x86_64":{"url":"https://%s/none","signature":"-"}}}\n' \
        "$version" "$host" > "$rel/www/quarnel/client/releases/latest/download/latest.json"
    (cd "$rel/www" && exec openssl s_server -quiet -accept 443 -cert "$rel/site.pem" -key "$rel/site.key" -WWW) \
        > "$rel/s_server.log" 2>&1 &
    release_pid=$!
    trap 'kill $release_pid 2>/dev/null; rm -rf "$rel"' EXIT
    QUARNEL_BENCH_RELEASE=1 "$0" "$@"
    exit
fi
if [[ -z "${DISPLAY:-}" && -z "${QUARNEL_BENCH_INNER:-}" ]]; then
    exec env QUARNEL_BENCH_INNER=1 xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" dbus-run-session -- "$0" "$@"
fi
for f in "$BUILD/bin/quarnel" "$SITE" "$MINIBROWSER" ${BASE:+"$BASE/bin/quarnel"} ${KEYED:+"$KEYED_CLIENT"}; do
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

# "<PSS kB> <USS kB>" of the program and every process below it.
memory_kb() {
    local pss=0 uss=0 p a b
    for p in $(tree "$1"); do
        read -r a b < <(awk '/^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} END {print p + 0, u + 0}' \
            "/proc/$p/smaps_rollup" 2>/dev/null || echo "0 0")
        pss=$(( pss + a )) uss=$(( uss + b ))
    done
    echo "$pss $uss"
}

# Ends the program and everything it started, and waits until all of it has
# gone, so that the next run has the machine to itself.
stop_tree() {
    local pids; pids=$(tree "$1")
    kill $pids 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local deadline=$(( $(date +%s) + 10 )) p
    for p in $pids; do
        while kill -0 "$p" 2>/dev/null && (( $(date +%s) < deadline )); do sleep 0.02; done
    done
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
    # shellcheck disable=SC2086 # the site's further arguments, as words
    "$SITE" --log-times --js "/=site.report('page loaded')" ${SITE_ARGS:-} > "$out" 2>&1 &
    SITE_PID=$!
    wait_for "$out" "listening on"
    PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)
}

# Stops the program and the site of the current run, if they are still there.
stop_run() {
    [[ -z ${CLIENT_PID:-} ]] || stop_tree "$CLIENT_PID"
    if [[ -n ${SITE_PID:-} ]]; then
        kill "$SITE_PID" 2>/dev/null || true
        wait "$SITE_PID" 2>/dev/null || true
    fi
    CLIENT_PID='' SITE_PID=''
}

# run <tag> <run number>: one start of the program the tag names; prints
# "<splash ms or -> <game ms> <pss MiB> <uss MiB>". Runs in a subshell
# ($(run ...)), which the script's cleanup does not see into: what it starts,
# it stops itself, also when a step fails.
run() {
    local tag=$1 dir=$WORK/$1-$2
    CLIENT_PID='' SITE_PID=''
    trap stop_run EXIT
    mkdir -p "$dir/home"
    start_site "$dir/site.out"
    local -a cmd
    case $tag in
        client) cmd=("$BUILD/bin/quarnel") ;;
        base) cmd=("$BASE/bin/quarnel") ;;
        keyed) cmd=("$KEYED_CLIENT") ;;
        mini) cmd=("$MINIBROWSER" "http://127.0.0.1:$PORT/") ;;
    esac
    local t0; t0=$(now_us)
    env -i PATH="$PATH" HOME="$dir/home" DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY=$XAUTHORITY} LANG=C.UTF-8 \
        NO_AT_BRIDGE=1 GTK_A11Y=none DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" VEXA_ORIGIN="http://127.0.0.1:$PORT" \
        "${cmd[@]}" > "$dir/out" 2>&1 &
    local pid=$!
    CLIENT_PID=$pid
    wait_for "$dir/site.out" "report: page loaded"
    sleep 2
    local pss uss; read -r pss uss < <(memory_kb "$pid")
    local splash=- game
    [[ $tag == mini ]] || splash=$(( ($(site_time "$dir/site.out" "GET /api/changelog") - t0) / 1000 ))
    game=$(site_time "$dir/site.out" "report: page loaded")
    if [[ $tag == keyed ]] && ! grep -qF "client is up to date" "$dir/out"; then
        echo "the client with a key did not find its release current:" >&2
        grep -F "quarnel_lib::updates" "$dir/out" >&2 || true
        return 1
    fi
    stop_run
    echo "$splash $(( (game - t0) / 1000 )) $(( pss / 1024 )) $(( uss / 1024 ))"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

tags=(client mini ${BASE:+base} ${KEYED:+keyed})
declare -A name=([client]="client" [base]="base client" [mini]="MiniBrowser" [keyed]="with key")
for t in "${tags[@]}"; do : > "$WORK/$t.txt"; done
for i in $(seq "$RUNS"); do
    n=${#tags[@]}
    for k in $(seq 0 $(( n - 1 ))); do
        t=${tags[$(( (i - 1 + k) % n ))]}
        r=$(run "$t" "$i")
        echo "$r" >> "$WORK/$t.txt"
        read -r s g m u <<< "$r"
        printf 'run %d %-12s splash %5s ms, game %5s ms, pss %s MiB, uss %s MiB\n' "$i" "${name[$t]}:" "$s" "$g" "$m" "$u"
    done
done

declare -A splash game pss uss
for t in "${tags[@]}"; do
    splash[$t]=-
    [[ $t == mini ]] || splash[$t]=$(cut -d' ' -f1 "$WORK/$t.txt" | median)
    game[$t]=$(cut -d' ' -f2 "$WORK/$t.txt" | median)
    pss[$t]=$(cut -d' ' -f3 "$WORK/$t.txt" | median)
    uss[$t]=$(cut -d' ' -f4 "$WORK/$t.txt" | median)
done
echo
echo "median of $RUNS runs"
printf '%-34s' ""; for t in "${tags[@]}"; do printf ' %12s' "${name[$t]}"; done; echo
printf '%-34s' "start -> splash page loaded (ms)"; for t in "${tags[@]}"; do printf ' %12s' "${splash[$t]}"; done; echo
printf '%-34s' "start -> game page loaded (ms)"; for t in "${tags[@]}"; do printf ' %12s' "${game[$t]}"; done; echo
printf '%-34s' "PSS with WebKit processes (MiB)"; for t in "${tags[@]}"; do printf ' %12s' "${pss[$t]}"; done; echo
printf '%-34s' "USS with WebKit processes (MiB)"; for t in "${tags[@]}"; do printf ' %12s' "${uss[$t]}"; done; echo
for t in client ${BASE:+base} ${KEYED:+keyed}; do
    awk -v n="${name[$t]}" -v a="${game[$t]}" -v b="${game[mini]}" -v c="${pss[$t]}" -v d="${pss[mini]}" \
        -v e="${uss[$t]}" -v f="${uss[mini]}" \
        'BEGIN { printf "ratios %s/MiniBrowser: time %.2f, memory %.2f (PSS), %.2f (USS)\n", n, a / b, c / d, e / f }'
done
if [[ -n ${KEYED:-} ]]; then
    awk -v a="${game[keyed]}" -v b="${game[client]}" \
        'BEGIN { printf "with key / without key: start -> game page loaded %.3f (%+d ms)\n", a / b, a - b }'
    # The two ran in the same round, one after the other: the ratio of each
    # round's pair moves less with the load of the machine than the medians.
    paste -d' ' "$WORK/client.txt" "$WORK/keyed.txt" | awk '{ print $6 / $2 }' | sort -g |
        awk '{ r[NR] = $1 } END { m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2;
              printf "with key / without key, median of the rounds'"'"' ratios: %.3f (from %.3f to %.3f)\n", m, r[1], r[NR] }'
fi

#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client.
#   tools/run.sh           against the game site built in (DEFAULT_ORIGIN)
#   tools/run.sh --local   against the stand-in game site on loopback
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"

if [ "${1:-}" = "--local" ]; then
  shift
  out=$(mktemp)
  "$build/bin/quarnel-site" > "$out" &
  site=$!
  trap 'kill $site 2>/dev/null; rm -f "$out"' EXIT
  origin=
  for _ in $(seq 100); do
    origin=$(sed -n '1s/^quarnel-site listening on //p' "$out")
    [ -n "$origin" ] && break
    sleep 0.05
  done
  [ -n "$origin" ] || { echo "the stand-in site did not start" >&2; exit 1; }
  echo "stand-in site on $origin"
  VEXA_ORIGIN="$origin" "$build/bin/quarnel" "$@"
else
  exec "$build/bin/quarnel" "$@"
fi

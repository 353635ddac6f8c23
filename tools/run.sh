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
  if [ ! -x "$build/bin/quarnel-site" ]; then
    echo "the stand-in site ($build/bin/quarnel-site) is not built" >&2
    exit 1
  fi
  portfile=$(mktemp)
  "$build/bin/quarnel-site" --port-file "$portfile" &
  site=$!
  trap 'kill $site 2>/dev/null; rm -f "$portfile"' EXIT
  for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.05; done
  export VEXA_ORIGIN="http://127.0.0.1:$(cat "$portfile")"
  "$build/bin/quarnel" "$@"
else
  exec "$build/bin/quarnel" "$@"
fi

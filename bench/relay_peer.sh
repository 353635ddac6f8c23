#!/usr/bin/env bash
# The relay peer's round trip, CPU and memory figures with real browsers as
# the players, in a private network namespace (see tools/netns-run.sh).
#   bench/relay_peer.sh [FRAMES]     after a build in build/
set -euo pipefail
cd "$(dirname "$0")/.."
exec tools/netns-run.sh "${BUILD_DIR:-build}/bench/relay_peer_bench" "$@"

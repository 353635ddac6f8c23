#!/usr/bin/env bash
# Memory after relay peers whose page opens many data channels of other
# labels, several peers in a row, with Debian's chromium as the player in a
# private network namespace (see tools/netns-run.sh and the top of
# bench/relay/channels_bench.cpp).
#   bench/relay_channels.sh [PEERS] [EXTRA_CHANNELS] [SETTLE_SECONDS]   after a build in build/
set -euo pipefail
cd "$(dirname "$0")/.."
exec tools/netns-run.sh "${BUILD_DIR:-build}/bench/relay_channels_bench" "$@"

#!/bin/bash
# The disk an install of this build's release needs at its peak, against
# the package's size, and how long the install takes.
#
#   bench/update_disk.sh [runs]      (BUILD=<build folder>, default build)
#
# Makes a release of the build with tools/make-release.sh and a throw-away
# minisign key, then runs build/bench/update_disk_bench in a private mount
# namespace (root, or a user namespace), where the bundle sits on a tmpfs
# whose free space it sets for each try.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
runs=${1:-5}
cmake --build "$build" --target update_disk_bench quarnel keltrim steam_api >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -G -f -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null
tools/make-release.sh --build "$build" --key "$work/bench.key" --out "$work/release" \
  --base-url http://127.0.0.1/bench >/dev/null
if [ "$(id -u)" = 0 ]; then ns=(unshare -m); else ns=(unshare -rm); fi
"${ns[@]}" "$build/bench/update_disk_bench" --release "$work/release" --pubkey "$(base64 -w0 "$work/bench.pub")" \
  --runs "$runs"

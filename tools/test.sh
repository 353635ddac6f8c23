#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless.
#   tools/test.sh            all tests
#   tools/test.sh -L unit    only the fast unit tests (any ctest arguments)
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"

jobs=${TEST_JOBS:-$(( $(nproc) + 1 ))}
# One virtual display with a window manager (openbox) for the whole run;
# every client under test gets its own session bus and home from the test
# itself.
tools/with-display.sh ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"

if [ $# -eq 0 ]; then
  for fuzz in tools/fuzz-client.sh tools/fuzz-sidecar.sh tools/fuzz-presence.sh tools/fuzz-relay.sh; do
    if [ -x "$fuzz" ]; then "$fuzz"; fi
  done
fi

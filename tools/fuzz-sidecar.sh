#!/usr/bin/env bash
# Builds the sidecar's libFuzzer targets (fuzz/sidecar) with clang and runs
# each for a bounded time on its seeds in fuzz/sidecar/corpus/; fails when a
# target crashes or a check fails.
#
#   tools/fuzz-sidecar.sh                  # every target, 5 s each
#   tools/fuzz-sidecar.sh frame_reader     # the targets named
#   FUZZ_SECONDS=300 tools/fuzz-sidecar.sh
#
# FUZZ_CXX picks the compiler (default clang++-16), FUZZ_BUILD_DIR the build
# directory (default build-fuzz-sidecar). Crash inputs are kept in
# <build dir>/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/fuzz-common.sh
. "$root/tools/fuzz-common.sh"
fuzz_main sidecar "$@"

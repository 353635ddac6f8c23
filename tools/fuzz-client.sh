#!/usr/bin/env bash
# Builds the client's libFuzzer targets (fuzz/client: its readers of outside
# input) with clang and runs each for a bounded time on its seeds in
# fuzz/client/corpus/; fails when a target crashes or a check fails.
#
#   tools/fuzz-client.sh                  # every target, 5 s each
#   tools/fuzz-client.sh url              # the targets named
#   FUZZ_SECONDS=300 tools/fuzz-client.sh
#
# FUZZ_CXX picks the compiler (default clang++-16), FUZZ_BUILD_DIR the build
# directory (default build-fuzz-client). Crash inputs are kept in
# <build dir>/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/fuzz-common.sh
. "$root/tools/fuzz-common.sh"
fuzz_main client "$@"

#!/usr/bin/env bash
# Builds the rich presence libFuzzer targets (the page's presence cards, the
# Discord IPC frame reader) with clang and runs each for a bounded time on
# its seeds in fuzz/presence/corpus/ (cards as the page encodes them, base64url
# of the JSON; IPC streams as two bytes of read sizes, then the frames);
# fails when a target crashes or a check fails.
#
#   tools/fuzz-presence.sh            # every target, 5 s each
#   FUZZ_SECONDS=300 tools/fuzz-presence.sh
#
# FUZZ_CXX picks the compiler (default clang++-16), FUZZ_BUILD_DIR the build
# directory (default build-fuzz-presence). Crash inputs are kept in
# <build dir>/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/fuzz-common.sh
. "$root/tools/fuzz-common.sh"
fuzz_main presence "$@"

#!/usr/bin/env bash
# Builds the relay's libFuzzer targets (the central service's messages as
# handle_central takes them; the edge session path rule and the session URL;
# the control channel's commands; the limit on the SCTP streams a peer sets
# up) with clang and runs each for a bounded time on its seeds in
# fuzz/relay/corpus/ (one message of each kind the relay reads; paths the
# page sends; up to four control messages, one a line, on the grants and
# edges that fuzz/relay/ctl_fuzz.cpp seeds; runs of SCTP packets); fails
# when one crashes or a check fails.
#
#   tools/fuzz-relay.sh            # 5 s per target
#   FUZZ_SECONDS=300 tools/fuzz-relay.sh
#
# FUZZ_CXX picks the compiler (default clang++-16), FUZZ_BUILD_DIR the build
# directory (default build-fuzz-relay). Crash inputs are kept in
# <build dir>/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/fuzz-common.sh
. "$root/tools/fuzz-common.sh"
fuzz_main relay "$@"

#!/usr/bin/env bash
# Builds the sidecar's libFuzzer targets with clang and runs each for a
# bounded time; fails when a target crashes or a check fails.
#
#   tools/fuzz-sidecar.sh            # 20 s per target
#   FUZZ_SECONDS=300 tools/fuzz-sidecar.sh
#
# FUZZ_CXX picks the compiler (default clang++-16), FUZZ_BUILD_DIR the build
# directory (default build-fuzz-sidecar). Crash inputs are kept in
# <build dir>/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/fuzz-common.sh
. "$root/tools/fuzz-common.sh"
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-sidecar}
fuzz_build "$root/fuzz/sidecar" "$build"

# Seed inputs: a few valid streams and requests.
seed() {  # seed <target> <name> <printf format>
  # shellcheck disable=SC2059
  printf "$3" | fuzz_seed "$build" "$1" "$2"
}
seed frame_reader two-frames '\x01\x00KTRM\x12\x00sb_gamedir cstrikeKTRM\x0c\x00sb_terminate'
seed frame_reader empty '\x07\x00KTRM\x00\x00'
seed frame_reader bad-magic '\x03\x00KTRX\x00\x00'
seed frame_reader too-large '\x05\x00KTRM\x01\x10'
seed child_handle conn 'conn 1.2.3.4:27015 90071996842377216 1'
seed child_handle conn-sid 'conn 10.0.0.1:0027015 123abc 00'
seed child_handle term 'term 1.2.3.4:27015'
seed child_handle unknown 'fo"o\\ x'

fuzz_run "$build" frame_reader child_handle

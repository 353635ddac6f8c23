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
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-sidecar}
seconds=${FUZZ_SECONDS:-20}
cxx=${FUZZ_CXX:-clang++-16}

cmake -S "$root/fuzz/sidecar" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j"$(nproc)"

mkdir -p "$build/artifacts"

# Seed inputs: a few valid streams and requests.
seed() {  # seed <target> <name> <printf format>
  mkdir -p "$build/corpus/$1"
  # shellcheck disable=SC2059
  printf "$3" >"$build/corpus/$1/$2"
}
seed frame_reader two-frames '\x01\x00KTRM\x12\x00sb_gamedir cstrikeKTRM\x0c\x00sb_terminate'
seed frame_reader empty '\x07\x00KTRM\x00\x00'
seed frame_reader bad-magic '\x03\x00KTRX\x00\x00'
seed frame_reader too-large '\x05\x00KTRM\x01\x10'
seed child_handle conn 'conn 1.2.3.4:27015 90071996842377216 1'
seed child_handle conn-sid 'conn 10.0.0.1:0027015 123abc 00'
seed child_handle term 'term 1.2.3.4:27015'
seed child_handle unknown 'fo"o\\ x'

status=0
for target in frame_reader child_handle; do
  echo "fuzzing $target for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$build/corpus/$target" \
      2>"$build/$target.log"; then
    echo "fuzz_$target failed; see $build/$target.log and $build/artifacts/" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/$target.log" || true
  fi
done
exit $status

# Shared by the tools/fuzz-*.sh scripts (sourced): building a libFuzzer
# project under fuzz/ and running its targets for a bounded time.
#
# FUZZ_SECONDS is the time per target (default 5; FUZZ_SECONDS=300 for the
# longer run), FUZZ_CXX the compiler (default clang++-16). Crash inputs are
# kept in <build dir>/artifacts/; replay one with <build dir>/fuzz_<target>
# <file>.

fuzz_seconds=${FUZZ_SECONDS:-5}
fuzz_project=

# fuzz_build <project folder> <build folder>
fuzz_build() {
  fuzz_project=$1
  cmake -S "$1" -B "$2" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-16}" >/dev/null
  cmake --build "$2" -j"$(nproc)"
  mkdir -p "$2/artifacts"
}

# fuzz_targets: the targets of the project built last, one per folder of
# seed inputs in its corpus/.
fuzz_targets() {
  local dir
  for dir in "$fuzz_project"/corpus/*/; do basename "$dir"; done
}

# fuzz_run <build folder> <target>...: runs each target on its corpus, the
# seed inputs kept in the project's corpus/<target>/ and the build folder's
# corpus/<target>/ (where the inputs a run finds go); fails when one of them
# crashes, trips a sanitizer or fails a check.
fuzz_run() {
  local build=$1 status=0 target
  shift
  for target in "$@"; do
    echo "fuzzing $target for ${fuzz_seconds}s"
    mkdir -p "$build/corpus/$target"
    local seeds=()
    if [ -d "$fuzz_project/corpus/$target" ]; then seeds=("$fuzz_project/corpus/$target"); fi
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$build/corpus/$target" "${seeds[@]}" \
        2>"$build/$target.log"; then
      echo "fuzz_$target failed; see $build/$target.log and $build/artifacts/" >&2
      tail -n 40 "$build/$target.log" >&2
      status=1
    else
      grep -E '^stat::number_of_executed_units|^Done' "$build/$target.log" || true
    fi
  done
  return $status
}

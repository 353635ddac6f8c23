# Shared by the tools/fuzz-*.sh scripts (sourced): building a libFuzzer
# project under fuzz/ and running its targets for a bounded time.
#
# FUZZ_SECONDS is the time per target (default 5; FUZZ_SECONDS=300 for the
# longer run), FUZZ_CXX the compiler (default clang++-16). Crash inputs are
# kept in <build dir>/artifacts/; replay one with <build dir>/fuzz_<target>
# <file>.

# Sourced with $root set to the repository.

fuzz_seconds=${FUZZ_SECONDS:-5}
fuzz_project=

# fuzz_build <project folder> <build folder>
fuzz_build() {
  fuzz_project=$1
  local generator=()
  if [ ! -f "$2/CMakeCache.txt" ]; then generator=(-G Ninja); fi
  cmake -S "$1" -B "$2" "${generator[@]}" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-16}" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld >/dev/null
  cmake --build "$2" -j"$(nproc)"
  mkdir -p "$2/artifacts"
}

# fuzz_targets: the targets of the project built last, one per folder of
# seed inputs in its corpus/.
fuzz_targets() {
  local dir
  for dir in "$fuzz_project"/corpus/*/; do basename "$dir"; done
}

# fuzz_one <build folder> <target>: runs one target on its corpus, the seed
# inputs kept in the project's corpus/<target>/ and the build folder's
# corpus/<target>/ (where the inputs a run finds go); its output goes to
# <build folder>/<target>.log, and it fails when the target crashes, trips a
# sanitizer or fails a check.
fuzz_one() {
  local build=$1 target=$2 seeds=()
  mkdir -p "$build/corpus/$target"
  if [ -d "$fuzz_project/corpus/$target" ]; then seeds=("$fuzz_project/corpus/$target"); fi
  local status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$build/corpus/$target" "${seeds[@]}" \
    2>"$build/$target.log" || status=$?
  echo $status >"$build/$target.status"
}

# fuzz_run <build folder> <target>...: runs the targets, as many at once as
# there are processors (each target is one process on one core), and then
# says how each went; fails when one of them failed.
fuzz_run() {
  local build=$1 status=0 target
  shift
  for target in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    echo "fuzzing $target for ${fuzz_seconds}s"
    rm -f "$build/$target.status"
    fuzz_one "$build" "$target" &
  done
  wait
  for target in "$@"; do
    if [ "$(cat "$build/$target.status" 2>/dev/null)" != 0 ]; then
      echo "fuzz_$target failed; see $build/$target.log and $build/artifacts/" >&2
      tail -n 40 "$build/$target.log" >&2
      status=1
    else
      echo "fuzz_$target:"
      grep -E '^stat::number_of_executed_units|^Done' "$build/$target.log" || true
    fi
  done
  return $status
}

# fuzz_main <project> [target...]: builds fuzz/<project> in FUZZ_BUILD_DIR
# (default build-fuzz-<project>) and runs the targets named, or all of them.
fuzz_main() {
  local name=$1 targets=()
  shift
  local build=${FUZZ_BUILD_DIR:-$root/build-fuzz-$name}
  fuzz_build "$root/fuzz/$name" "$build"
  if [ $# -eq 0 ]; then mapfile -t targets < <(fuzz_targets); else targets=("$@"); fi
  fuzz_run "$build" "${targets[@]}"
}

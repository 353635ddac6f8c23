#!/usr/bin/env bash
# Builds the project with sanitizers and runs its tests there; any finding
# in our code fails the run.
#   tools/sanitize.sh address            # AddressSanitizer and UndefinedBehaviorSanitizer (clang)
#   tools/sanitize.sh thread             # ThreadSanitizer
#   tools/sanitize.sh address -R crashlog   # further ctest arguments
# Both run the unit and process tests that need no display: the client's
# window tests, slowed down by a sanitizer, miss the time limits they keep
# for the window manager and the web view, and building them would double
# the build.
# The build folder is build-address or build-thread (SANITIZE_BUILD_DIR).
# Tests labelled "unsanitized" are left out (tests/CMakeLists.txt says why
# for each). What ThreadSanitizer leaves out of the system libraries, and
# why, is in tools/tsan.supp. LeakSanitizer stays off: it cannot run under
# ptrace, and GTK and WebKit keep their caches to the end.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1-}
case "$kind" in
  address | thread) ;;
  *)
    echo "usage: $0 address|thread [CTEST ARGUMENTS...]" >&2
    exit 2
    ;;
esac
shift
build=${SANITIZE_BUILD_DIR:-build-$kind}

# shellcheck source=tools/build-common.sh
. tools/build-common.sh
# -O1 and line tables only: a quicker build whose reports still name lines.
# The AddressSanitizer build uses clang, as the fuzzers do: GCC takes half as
# long again for UndefinedBehaviorSanitizer's checks.
compilers=()
if [ "$kind" = address ]; then compilers=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16); fi
configure "$build" "-O1 -g1 -DNDEBUG" -DQUARNEL_SANITIZE="$kind" "${compilers[@]}" >/dev/null
start=$SECONDS
# Only what the tests run is built: no benchmarks, no other programs.
cmake --build "$build" -j"${BUILD_JOBS:-$(nproc)}" --target tests-headless
echo "sanitize.sh: the $kind build took $((SECONDS - start)) s"

# Every process of the run, the programs the tests start among them, writes
# its reports into one folder (report.<pid>): a finding in a program whose
# exit status no test looks at fails the run too.
reports=$(realpath -m "$build")/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=0:log_path=$reports/report"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/report"
# The system libraries are not built with ThreadSanitizer and order their
# work with locks it cannot see (tools/tsan.supp says more):
# ignore_noninstrumented_modules leaves out the C library calls they make,
# and every access of our own code stays checked.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1:suppressions=$PWD/tools/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:log_path=$reports/report"

# The waits of the tests for the browser and the WebRTC stack get three
# times as long (tests/support/browser.h says why).
export QUARNEL_TEST_PATIENCE=${QUARNEL_TEST_PATIENCE:-3}

jobs=${TEST_JOBS:-$(( $(nproc) + 1 ))}
status=0
start=$SECONDS
ctest --test-dir "$build" --output-on-failure -j"$jobs" -L 'unit|process' -LE 'gui|unsanitized' "$@" || status=$?
echo "sanitize.sh: the $kind tests took $((SECONDS - start)) s"
found=("$reports"/report.*)
if [ -e "${found[0]}" ]; then
  echo "sanitize.sh: ${#found[@]} report(s) in $reports:" >&2
  for f in "${found[@]}"; do
    echo "--- $f" >&2
    head -n 60 "$f" >&2
  done
  status=1
fi
exit $status

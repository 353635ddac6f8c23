#!/usr/bin/env bash
# Installs what is missing, checks the sources' format, builds, and runs
# every test headless; then the fuzzers and the sanitizer runs
# (tools/sanitize.sh address and thread).
#   tools/test.sh            all of it
#   SANITIZE=0 tools/test.sh all but the sanitizer runs
#   tools/test.sh -L unit    only the tests, those of the label (any ctest
#                            arguments)
# Each part says how long it took; a part that fails does not keep the later
# ones from running, and the run fails at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=()
# part <name> <command...>: runs the command and prints its time.
part() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "test.sh: $name took $((SECONDS - start)) s$([ $status = 0 ] || echo ", FAILED ($status)")"
  if [ $status != 0 ]; then failed+=("$name"); fi
}

start=$SECONDS
tools/install-deps.sh
echo "test.sh: install took $((SECONDS - start)) s"
part format tools/check-format.sh
build=${BUILD_DIR:-build}
start=$SECONDS
# shellcheck source=tools/build-common.sh
. tools/build-common.sh
# Line tables only: reports and a debugger still name lines, and the build
# is about a quarter quicker than with full debug information.
configure "$build" "-O2 -g1 -DNDEBUG"
cmake --build "$build" -j"$(nproc)"
echo "test.sh: build took $((SECONDS - start)) s"

jobs=${TEST_JOBS:-$(( $(nproc) + 1 ))}
# One virtual display with a window manager (openbox) for the whole run;
# every client under test gets its own session bus and home from the test
# itself.
part tests tools/with-display.sh ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"

if [ $# -eq 0 ]; then
  for fuzz in tools/fuzz-client.sh tools/fuzz-sidecar.sh tools/fuzz-presence.sh tools/fuzz-relay.sh; do
    if [ -x "$fuzz" ]; then part "$(basename "$fuzz" .sh)" "$fuzz"; fi
  done
  if [ "${SANITIZE:-1}" != 0 ]; then
    part "sanitize address" tools/sanitize.sh address
    part "sanitize thread" tools/sanitize.sh thread
  fi
fi
if [ ${#failed[@]} != 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi

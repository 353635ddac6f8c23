#!/usr/bin/env bash
# Checks that the C++ sources of the client, the sidecar and the tests are
# written as the repository's .clang-format writes them; clang-format names
# each place that is not, and `clang-format -i FILE...` mends it.
#   tools/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Tracked files and new ones not yet added (ignored ones left out).
if ! git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.h' 'sidecar/*.cpp' 'sidecar/*.h' 'tests/*.cpp' 'tests/*.h' |
  xargs -0 -r -n 32 -P 4 clang-format --dry-run --Werror; then
  echo "check-format.sh: the files named above are not formatted (clang-format -i FILE...)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Builds the rich presence libFuzzer targets (the page's presence cards, the
# Discord IPC frame reader) with clang and runs each for a bounded time;
# fails when a target crashes or a check fails.
#
#   tools/fuzz-presence.sh            # 20 s per target
#   FUZZ_SECONDS=300 tools/fuzz-presence.sh
#
# FUZZ_CXX picks the compiler (default clang++-16), FUZZ_BUILD_DIR the build
# directory (default build-fuzz-presence). Crash inputs are kept in
# <build dir>/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/fuzz-common.sh
. "$root/tools/fuzz-common.sh"
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-presence}
fuzz_build "$root/fuzz/presence" "$build"

# Seed inputs: cards as the page encodes them (base64url of the JSON), and a
# few IPC streams (two bytes of read sizes, then the frames).
card() {  # card <name> <json>
  printf '%s' "$2" | base64 -w0 | tr '+/' '-_' | tr -d '=' | fuzz_seed "$build" presence_card "$1"
}
stream() {  # stream <name> <printf format>
  # shellcheck disable=SC2059
  printf "$2" | fuzz_seed "$build" ipc_frames "$1"
}
card full '{"v":1,"details":"In a match","state":"de_dust2","largeImage":"https://vexa.example/m/de_dust2.png","largeText":"Dust II","smallImage":"cs","smallText":"CS 1.6","joinUrl":"https://vexa.example/play?connect=1.2.3.4:27015","start":1700000000,"partySize":3,"partyMax":8}'
card bare '{"v":1}'
card unicode '{"v":1,"details":"F\u00fc\u00dfe \ud83d\ude80","state":"  x  "}'
card bad-image '{"v":1,"largeImage":"https://vexa.example/a.png?v=2","smallImage":"Icon"}'
stream ready '\x07\x00\x00\x00\x00\x00\x17\x00\x00\x00{"client_id":"1","v":1}\x01\x00\x00\x00\x0f\x00\x00\x00{"evt":"READY"}'
stream ping-close '\x03\x00\x03\x00\x00\x00\x02\x00\x00\x00{}\x02\x00\x00\x00\x0d\x00\x00\x00{"code":4000}'
stream too-large '\x05\x00\x01\x00\x00\x00\x01\x00\x01\x00{'

fuzz_run "$build" presence_card ipc_frames

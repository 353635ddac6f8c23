#!/usr/bin/env bash
# Builds the relay's libFuzzer targets (the central service's messages as
# handle_central takes them; the edge session path rule and the session URL;
# the control channel's commands) with clang and runs each for a bounded
# time; fails when one crashes or a check fails.
#
#   tools/fuzz-relay.sh            # 20 s per target
#   FUZZ_SECONDS=300 tools/fuzz-relay.sh
#
# FUZZ_CXX picks the compiler (default clang++-16), FUZZ_BUILD_DIR the build
# directory (default build-fuzz-relay). Crash inputs are kept in
# <build dir>/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/fuzz-common.sh
. "$root/tools/fuzz-common.sh"
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-relay}
fuzz_build "$root/fuzz/relay" "$build"

# Seed inputs: one message of each kind the relay reads.
msg() {  # msg <name> <json>
  printf '%s' "$2" | fuzz_seed "$build" central "$1"
}
msg ready '{"t":"ready"}'
msg relay-ready '{"t":"relay_ready","vid":"","edges":["e1","e2:8443"],"per_server":4,"ice":{"stun":["stun:s:3478"],"turn":[{"urls":["turn:t:3478"],"username":"u","credential":"c"}]}}'
msg offer '{"t":"vol_offer","vid":"","pc":"p1","sdp":{"type":"offer","sdp":"v=0\r\n"}}'
msg ice '{"t":"vol_ice","pc":"p1","c":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}}'
msg close '{"t":"vol_close","pc":"p1"}'
msg grant '{"t":"relay_grant","vid":"","grant":"g","edge":"e1","vtoken":"v","ttl_ms":5000}'
msg exit-grant '{"t":"relay_exit_grant","vid":"","grant":"x","host":"203.0.113.7","port":27015,"ttl_ms":500000,"mirror":{"url":"wss://e1/m/1"}}'
msg token '{"t":"broker_token","token":"0123456789"}'

# Seed inputs: paths the page sends, accepted and refused.
path() {  # path <name> <printf format>
  # shellcheck disable=SC2059
  printf "$2" | fuzz_seed "$build" edge_path "$1"
}
path shortest '/u/a?auth_token=x'
path port '/u/srv-1.eu:27015?auth_token=abc'
path non-ascii '/u/a?auth_token=\xc3\xa9\xc3\xa9=%%20/'
path refused '/u/a/b?auth_token=x&y'

# Seed inputs for the control channel: up to four messages, one a line, on
# the grants and edges that fuzz/relay/ctl_fuzz.cpp seeds.
ctl() {  # ctl <name> <message>...
  local name=$1
  shift
  printf '%s\n' "$@" | fuzz_seed "$build" ctl "$name"
}
ctl probe-open-close '{"t":"probe","edge":"edge.test"}' '{"t":"open","grant":"g1","path":"/u/a?auth_token=x"}' \
  '{"t":"close"}'
ctl exits '{"t":"open_exit","grant":"xm"}' '{"t":"probe","edge":"edge.test"}' '{"t":"close"}' \
  '{"t":"open_exit","grant":"x1"}'
ctl refusals '{"t":"open_exit","grant":"xbind"}' '{"t":"open_exit","grant":"xconn"}' \
  '{"t":"open_exit","grant":"xfull"}' '{"t":"open_exit","grant":"xold"}'
ctl probe-end '{"t":"probe","edge":"edge.test:8443"}' '{"t":"probe_end"}' \
  '{"t":"open","grant":"old","path":"/u/a?auth_token=x"}' '{"t":5}'

fuzz_run "$build" central edge_path ctl

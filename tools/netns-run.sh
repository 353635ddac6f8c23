#!/usr/bin/env bash
# Runs a command in a private network namespace of its own, where nothing
# can leave the machine:
#   lo          up, with 127.0.0.1 and the documentation address 203.0.113.7/32
#               (a "public" game server for the relay's exit rule)
#   q0 <-> q1   a veth pair whose both ends stay inside, q0 with
#               198.51.100.7/24, so that WebRTC stacks that skip loopback
#               (libnice) find an address to gather on, and beside it the
#               IPv6 address 2001:db8::7/64 (and the link-local one the
#               kernel makes), as a dual-stack machine has them
# and under a virtual display (with its window manager, tools/with-display.sh)
# and a session bus started inside it.
#
#   tools/netns-run.sh PROGRAM [ARGS...]
#
# When no namespace can be made here it says so on standard error and exits
# 77, a skip for CTest; in CI (CI set to "true", "on" or "1", as .ci/run
# does) it exits 1, a failure: there every test must run. A GoogleTest
# listing (--gtest_list_tests) runs the program directly, outside any
# namespace.
set -euo pipefail

for a in "$@"; do
  if [ "$a" = "--gtest_list_tests" ]; then exec "$@"; fi
done

if [ "${QUARNEL_IN_NETNS:-}" != "1" ]; then
  unshare_cmd=(unshare -n)
  [ "$(id -u)" -eq 0 ] || unshare_cmd=(unshare -rn)
  if ! "${unshare_cmd[@]}" true 2>/dev/null; then
    why="no private network namespace can be made here (unshare -n needs root or user namespaces)"
    case "${CI:-}" in
      true | on | 1)
        echo "netns-run: cannot run in CI: $why" >&2
        exit 1
        ;;
    esac
    echo "netns-run: skipped: $why" >&2
    exit 77
  fi
  QUARNEL_IN_NETNS=1 exec "${unshare_cmd[@]}" "$0" "$@"
fi

ip link set lo up
ip addr add 203.0.113.7/32 dev lo
ip link add q0 type veth peer name q1
ip addr add 198.51.100.7/24 dev q0
ip -6 addr add 2001:db8::7/64 dev q0 nodad
ip link set q0 up
ip link set q1 up

# The display and the bus of the namespace's own (an X server outside would
# be reached through its abstract socket only from the host's namespace).
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
exec "$(dirname "$0")/with-display.sh" dbus-run-session -- "$@"

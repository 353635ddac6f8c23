#!/usr/bin/env bash
# Runs a command on a virtual display of its own (Xvfb) with a real window
# manager (Debian's openbox), the session the tests expect:
#   tools/with-display.sh ctest --test-dir build -j4
#   tools/with-display.sh build/tests/quarnel_shell_tests --gtest_filter='Shell.*'
# The command's exit status is the script's.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENTS...]" >&2
  exit 2
fi

# The server picks a free display number itself and says which once it is
# ready (-displayfd). Displays are started one at a time, under a lock
# shared by every run of this user on this machine: every network-namespace
# test starts one, and servers starting side by side have picked the same
# number or failed to build their keymap.
# -noreset: by default the server resets whenever its last client leaves,
# and a client connecting just then is refused.
dir=$(mktemp -d "${TMPDIR:-/tmp}/display.XXXXXX")
mkfifo "$dir/number"
xvfb=
wm=
stop() {
  if [ -n "$wm" ]; then
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
  fi
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap stop EXIT

exec 9>>"/tmp/.quarnel-display-$(id -u).lock"
flock -w 120 9 || true
number=
for _ in 1 2 3; do
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -noreset -nolisten tcp 3>"$dir/number" 9>&- >"$dir/xvfb.log" 2>&1 &
  xvfb=$!
  read -r -t 30 number <"$dir/number" || true
  if [ -n "$number" ]; then break; fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
done
exec 9>&-
if [ -z "$number" ]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY

# Debian's own configuration, whatever the user's home holds.
openbox --sm-disable --config-file /etc/xdg/openbox/rc.xml >"$dir/openbox.log" 2>&1 &
wm=$!

# The manager has taken the display's selection once it names itself on the
# root window (it does so right after).
for _ in $(seq 200); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id #'; then
    break
  fi
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "openbox did not start:" >&2
    cat "$dir/openbox.log" >&2
    exit 1
  fi
  sleep 0.05
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id #'; then
  echo "openbox did not take the display within 10 s:" >&2
  cat "$dir/openbox.log" >&2
  exit 1
fi

set +e
"$@"
status=$?
set -e
exit "$status"

#!/usr/bin/env bash
# Runs a command on a virtual display of its own (Xvfb) with a real window
# manager (Debian's openbox), the session the tests expect:
#   tools/with-display.sh ctest --test-dir build -j4
#   tools/with-display.sh build/tests/quarnel_shell_tests --gtest_filter='Shell.*'
# The command's exit status is the script's.
set -euo pipefail

if [ "${1-}" != "--on-display" ]; then
  if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGUMENTS...]" >&2
    exit 2
  fi
  # -noreset: by default the server resets whenever its last client leaves,
  # and a client connecting just then is refused.
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "$0" --on-display "$@"
fi
shift

wm_log=$(mktemp "${TMPDIR:-/tmp}/openbox.XXXXXX")
# Debian's own configuration, whatever the user's home holds.
openbox --sm-disable --config-file /etc/xdg/openbox/rc.xml >"$wm_log" 2>&1 &
wm=$!
stop_wm() {
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  rm -f "$wm_log"
}
trap stop_wm EXIT

# The manager has taken the display's selection once it names itself on the
# root window (it does so right after).
for _ in $(seq 200); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id #'; then
    break
  fi
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "openbox did not start:" >&2
    cat "$wm_log" >&2
    exit 1
  fi
  sleep 0.05
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id #'; then
  echo "openbox did not take the display within 10 s:" >&2
  cat "$wm_log" >&2
  exit 1
fi

set +e
"$@"
status=$?
set -e
exit "$status"

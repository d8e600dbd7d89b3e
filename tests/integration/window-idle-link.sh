#!/bin/sh
# The plug-in's window while another process holds the engine's reply port (UDP 5342), as when
# two DAWs run at once, in a real X session: Xvfb with a window manager, inside the caller's
# network namespace (run through tests/netns-run). The engine stand-in takes the port first; then
# the test host opens the window and clicks the reverb "on" switch with the real pointer: the
# host must hear the gesture begin and end within 3 s, and nothing may reach the engine's port.
#
# usage: window-idle-link.sh TESTHOST BUNDLE ENGINE
# Exit code 77 (skipped) when the X tools are missing.
set -eu

testhost="$1"
bundle="$2"
engine="$3"

. "$(dirname "$0")/x-session.sh"
x_session_start

"$engine" --port 5342 --mode silent --no-hex --quiet --record "$work/holder.log" < /dev/null &
pids="$pids $!"
wait_for "the engine stand-in on the reply port" grep -qs "listening on" "$work/holder.log"

status=0
"$testhost" window-idle-link "$bundle" || status=$?

if [ "$status" != 0 ]; then
    echo "--- the reply port's holder"
    cat "$work/holder.log"
    echo "--- window manager"
    cat "$work/wm.log"
fi
exit "$status"

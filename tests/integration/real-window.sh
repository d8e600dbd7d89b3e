#!/bin/sh
# The plug-in's window in a real X session: Xvfb with a window manager, the engine stand-in on
# loopback and our test host with the real bundle, all inside the caller's network namespace
# (run through tests/netns-run). The host opens the window, checks its size, drags the first
# ball with the real pointer and waits until the stand-in has received the position, then types
# into the level field with the real keyboard: a lone "-" must send nothing, "-12" must arrive.
#
# usage: real-window.sh TESTHOST BUNDLE ENGINE
# Exit code 77 (skipped) when the X tools are missing.
set -eu

testhost="$1"
bundle="$2"
engine="$3"

. "$(dirname "$0")/x-session.sh"
x_session_start

"$engine" --mode silent --no-hex --quiet --record "$work/engine.log" < /dev/null &
pids="$pids $!"
wait_for "the engine stand-in" grep -qs "listening on" "$work/engine.log"

status=0
"$testhost" window "$bundle" --engine-record "$work/engine.log" || status=$?

if [ "$status" != 0 ]; then
    echo "--- engine stand-in record"
    cat "$work/engine.log"
    echo "--- window manager"
    cat "$work/wm.log"
fi
exit "$status"

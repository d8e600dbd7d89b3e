#!/bin/sh
# A knob of the plug-in's window dragged with the real pointer while a second host thread
# deactivates and reactivates the instance under the host's lock (the test host's
# drag-deactivation command), in a real X session: Xvfb with a window manager, inside the
# caller's network namespace (run through tests/netns-run). The test host runs the engine
# stand-in itself.
#
# usage: drag-deactivation.sh TESTHOST BUNDLE ENGINE [testhost options...]
# Exit code 77 (skipped) when the X tools are missing.
set -eu

testhost="$1"
bundle="$2"
engine="$3"
shift 3

. "$(dirname "$0")/x-session.sh"
x_session_start

status=0
"$testhost" drag-deactivation "$bundle" "$engine" "$@" || status=$?

if [ "$status" != 0 ]; then
    echo "--- window manager"
    cat "$work/wm.log"
fi
exit "$status"

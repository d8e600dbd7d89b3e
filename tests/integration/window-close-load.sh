#!/bin/sh
# An object number typed into the plug-in's window, the window closed at once, and a state
# loaded under the host's lock while the number's gesture is still open (the test host's
# window-close-load command), in a real X session: Xvfb with a window manager, inside the
# caller's network namespace (run through tests/netns-run). The test host runs the engine
# stand-in itself.
#
# usage: window-close-load.sh TESTHOST BUNDLE ENGINE [testhost options...]
# Exit code 77 (skipped) when the X tools are missing.
set -eu

testhost="$1"
bundle="$2"
engine="$3"
shift 3

. "$(dirname "$0")/x-session.sh"
x_session_start

status=0
"$testhost" window-close-load "$bundle" "$engine" "$@" || status=$?

if [ "$status" != 0 ]; then
    echo "--- window manager"
    cat "$work/wm.log"
fi
exit "$status"

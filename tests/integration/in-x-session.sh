#!/bin/sh
# Runs a command in a real X session: Xvfb with a window manager, inside the caller's network
# namespace (run through tests/netns-run). For the test host's window commands that need nothing
# else beside them (drag-deactivation, window-idle-link, window-close-load), which run the engine
# stand-in themselves.
#
# usage: in-x-session.sh COMMAND [ARGUMENTS...]
# Exit code 77 (skipped) when the X tools are missing.
set -eu

. "$(dirname "$0")/x-session.sh"
x_session_start

status=0
"$@" || status=$?

if [ "$status" != 0 ]; then
    echo "--- window manager"
    cat "$work/wm.log"
fi
exit "$status"

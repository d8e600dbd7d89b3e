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

for tool in Xvfb matchbox-window-manager xdotool; do
    if ! command -v "$tool" > /dev/null 2>&1; then
        echo "skipped: $tool is not installed (scripts/install-deps installs it)"
        exit 77
    fi
done

work="$(mktemp -d)"
pids=""
cleanup() {
    for pid in $pids; do
        kill "$pid" 2> /dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Waits until a command succeeds, thirty seconds at most.
wait_for() {
    what="$1"
    shift
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 600 ]; then
            echo "gave up waiting for $what"
            tail -n 20 "$work"/*.log 2> /dev/null || true
            exit 1
        fi
        sleep 0.05
    done
}

# Xvfb listens only on the abstract socket, which belongs to this network namespace: a GUI test
# elsewhere that falls back to display :0 must never reach this server, which goes away. Without
# a socket file it takes no lock either, so every namespace would get display :0, and servers
# running at once would share their compiled keymap's file, which is named by the display: each
# takes a number of its own. It tells the number on descriptor 3 once it accepts clients. An X
# server resets when its last client leaves, and refuses clients while it does: -noreset, so
# that the probes below leaving never turn the window manager away.
Xvfb ":$((1000 + $$ % 60000))" -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp -nolisten unix 3> "$work/display" 2> "$work/xvfb.log" &
pids="$pids $!"
wait_for "the X server" test -s "$work/display"
DISPLAY=":$(cat "$work/display")"
export DISPLAY
# On a loaded machine the server can tell its number a moment before a client gets through.
wait_for "the X server's first client" sh -c 'xprop -root > /dev/null 2>&1'

matchbox-window-manager -use_titlebar no 2> "$work/wm.log" &
pids="$pids $!"
wait_for "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q "window id"'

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

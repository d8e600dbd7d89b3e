# Sourced by the scripts that show the plug-in's window in a real X session: Xvfb with a window
# manager, inside the caller's network namespace (run through tests/netns-run). Sets work (a
# temporary folder), pids (what to end on exit) and DISPLAY; x_session_start returns once the
# window manager runs, or skips (exit code 77) when the X tools are missing.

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

x_session_start() {
    # Xvfb listens only on the abstract socket, which belongs to this network namespace: a GUI
    # test elsewhere that falls back to display :0 must never reach this server, which goes away.
    # Without a socket file it takes no lock either, so every namespace would get display :0, and
    # servers running at once would share their compiled keymap's file, which is named by the
    # display: each takes a number of its own. It tells the number on descriptor 3 once it
    # accepts clients. An X server resets when its last client leaves, and refuses clients while
    # it does: -noreset, so that the probes below leaving never turn the window manager away.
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
}

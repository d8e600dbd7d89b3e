#!/bin/sh
# Interoperability with Avahi, Debian's mDNS/DNS-SD daemon. Two network namespaces made here,
# joined by a veth pair and reaching nothing else: the plug-in side runs our discovery
# (mdns-probe), the other side runs avahi-daemon with a private D-Bus of its own.
#   usage: avahi-interop.sh MDNS_PROBE [CAPTURE_DIR]
# With QUORVANE_TESTHOST and QUORVANE_BUNDLE set, the real plug-in is loaded in our test host
# on the plug-in side afterwards, and its controller must target the engine Avahi advertises.
# Exits 77 (skipped) only when it cannot create namespaces (not root).
set -eu

probe="$1"
capture="${2:-}"

if [ "$(id -u)" != "0" ] || ! ip netns add "qv-probe-$$" 2>/dev/null; then
    echo "SKIP: creating network namespaces needs root"
    exit 77
fi

plugin="qv-probe-$$"
engine="qv-avahi-$$"
work="$(mktemp -d)"
bus="$work/bus.sock"
pids=""

cleanup() {
    # Our children first, each waited for: a daemon still shutting down would keep the next
    # run's avahi-daemon from starting.
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    if [ -f "$work/dbus.pid" ]; then
        dbus="$(cat "$work/dbus.pid")"
        kill "$dbus" 2>/dev/null || true
        while kill -0 "$dbus" 2>/dev/null; do sleep 0.1; done
    fi
    ip netns del "$plugin" 2>/dev/null || true
    ip netns del "$engine" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- probe output"; cat "$work/probe.log" 2>/dev/null || true
    echo "--- avahi output"; cat "$work/avahi.log" 2>/dev/null || true
    exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    limit="$1"; shift
    end=$(( $(date +%s) + limit ))
    while ! "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -ge "$end" ] && return 1
        sleep 0.2
    done
}

ip netns add "$engine"
ip link add qv-plug type veth peer name qv-engn
ip link set qv-plug netns "$plugin"
ip link set qv-engn netns "$engine"
# Documentation addresses (TEST-NET-1), on a link between our two namespaces only.
ip -n "$plugin" link set lo up
ip -n "$plugin" addr add 192.0.2.1/24 dev qv-plug
ip -n "$plugin" link set qv-plug up multicast on
ip -n "$plugin" route add 224.0.0.0/4 dev qv-plug
ip -n "$engine" link set lo up
ip -n "$engine" addr add 192.0.2.2/24 dev qv-engn
ip -n "$engine" link set qv-engn up multicast on
ip -n "$engine" route add 224.0.0.0/4 dev qv-engn

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

cat > "$work/avahi.conf" <<CONF
[server]
host-name=qv-avahi
use-ipv4=yes
use-ipv6=no
allow-interfaces=qv-engn
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

ip netns exec "$engine" dbus-daemon --config-file="$work/bus.conf" --fork --print-pid > "$work/dbus.pid"
wait_for 10 test -S "$bus" || fail "private D-Bus did not start"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus"

ip netns exec "$engine" avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" > "$work/avahi.log" 2>&1 &
pids="$pids $!"
wait_for 20 ip netns exec "$engine" avahi-browse -at || fail "avahi-daemon did not come up"

if [ -n "$capture" ]; then
    mkdir -p "$capture"
    ip netns exec "$plugin" "$probe" capture "$capture" --seconds 25 > "$work/capture.log" 2>&1 &
    pids="$pids $!"
fi

# An engine that Avahi advertises.
ip netns exec "$engine" avahi-publish -s QVEngine _qvremote._udp 5341 > "$work/publish.log" 2>&1 &
pids="$pids $!"
wait_for 20 grep -q "Established" "$work/publish.log" || fail "avahi-publish did not establish the engine"

# Our side: discovery as the controller starts it.
ip netns exec "$plugin" "$probe" --host studio --seconds 40 --log > "$work/probe.log" 2>&1 &
pids="$pids $!"

wait_for 30 grep -q "^found " "$work/probe.log" || fail "the engine advertised by Avahi was not handed over"
grep -q "^found 192.0.2.2 after " "$work/probe.log" || fail "the engine was handed over with the wrong address"
echo "engine handed over: $(grep -m1 '^found ' "$work/probe.log")"

# Avahi sees our service, with our port and host name.
wait_for 10 grep -q "^log: Hostname: studio" "$work/probe.log" || fail "our responder did not start"
browse_ok() {
    ip netns exec "$engine" avahi-browse -rpt _qvplugin._udp > "$work/browse.log" 2>&1
    grep -a -q '^=;qv-engn;IPv4;studio;_qvplugin._udp;local;studio.local;192.0.2.1;5342;' "$work/browse.log"
}
wait_for 30 browse_ok || { cat "$work/browse.log"; fail "avahi-browse did not resolve our service"; }
echo "avahi-browse: $(grep -a -m1 '^=' "$work/browse.log" | tr -d '\000')"

# Avahi's browse for our type made us search again.
wait_for 10 grep -q "^log: 192.0.2.2:5353 : question PTR _qvplugin._udp.local." "$work/probe.log" || fail "our responder saw no question from Avahi"
searches() { grep -c "^log: Sending mDNS query: _qvremote._udp.local." "$work/probe.log" || true; }
wait_for 10 test "$(searches)" -ge 2 || fail "Avahi's browse for our type did not start a new search"
echo "searches after Avahi's browse: $(searches)"

if [ -n "$capture" ]; then
    wait_for 40 grep -q captured "$work/capture.log" || true
    cat "$work/capture.log"
fi

# The real bundle: its controller starts discovery and targets the engine Avahi advertises.
if [ -n "${QUORVANE_TESTHOST:-}" ] && [ -n "${QUORVANE_BUNDLE:-}" ]; then
    for pid in $pids; do
        if grep -q "mdns-probe" "/proc/$pid/cmdline" 2>/dev/null; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    done
    ip netns exec "$plugin" "$QUORVANE_TESTHOST" discover "$QUORVANE_BUNDLE" 30 > "$work/discover.log" 2>&1 || { cat "$work/discover.log"; fail "the plug-in's controller did not target the engine"; }
    grep -q "^targeted 192.0.2.2 after " "$work/discover.log" || { cat "$work/discover.log"; fail "the controller targeted another address"; }
    echo "controller: $(grep -m1 '^targeted ' "$work/discover.log")"
fi

echo "1 passed, 0 failed"

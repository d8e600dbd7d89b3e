#!/bin/sh
# Discovery under a hostile peer on the LAN, as figures (it passes or fails nothing): the real
# bundle in the test host, the peer played by mdns-probe, both in this process's network
# namespace. Run it only inside one of its own:
#   tests/netns-run sh bench/hostile-discovery.sh TESTHOST BUNDLE MDNS_PROBE [FLOOD_SECONDS] [BURST_TIMEOUT]
# 1. A held search: the peer answers the plug-in's search for engines with datagrams of 140
#    PTR records (about 2 KB) from port 5353 for FLOOD_SECONDS (default 60), asking for plug-ins
#    once a second so that the plug-in keeps searching; the host's resident memory is sampled
#    every second during the flood and for 10 s after it. The peer answers from 127.0.0.1, the
#    address the plug-in targets already, so that the test host keeps the instance to the end.
# 2. The same peer from another address (127.0.0.5), without asking: how long the first search
#    is held before the plug-in targets it.
# 3. A burst: 300 questions for the plug-in's service type sent at once, then a services
#    question; the time until the responder answers the latter (BURST_TIMEOUT, default 300 s).
set -eu

testhost="$1"
bundle="$2"
probe="$3"
flood="${4:-60}"
burstTimeout="${5:-300}"

work="$(mktemp -d)"
host=""
peer=""
cleanup() {
    for pid in $host $peer; do kill "$pid" 2>/dev/null || true; done
    for pid in $host $peer; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$1/status" 2>/dev/null || true; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# 1. Memory during a held search.
"$testhost" discover "$bundle" $((flood + 15)) > "$work/host1.log" 2>&1 &
host=$!
sleep 3 # the controller's first search ends and its responder comes up
start="$(rss "$host")"
"$probe" flood --from 127.0.0.1 --seconds "$flood" --ask > "$work/flood1.log" 2>&1 &
peer=$!
: > "$work/rss"
second=0
while [ "$second" -lt $((flood + 10)) ] && kill -0 "$host" 2>/dev/null; do
    sleep 1
    second=$((second + 1))
    echo "$second $(rss "$host")" >> "$work/rss"
done
wait "$peer" 2>/dev/null || true
peer=""
kill "$host" 2>/dev/null || true
wait "$host" 2>/dev/null || true
host=""

peak="$(awk '$2 > m { m = $2 } END { print m + 0 }' "$work/rss")"
atFloodEnd="$(awk -v s="$flood" '$1 == s { print $2 }' "$work/rss")"
last="$(tail -n 1 "$work/rss" | cut -d' ' -f2)"
echo "held search: the host's resident memory each second of a ${flood}-s flood and 10 s after (MB):"
awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $2 / 1024 } END { print "" }' "$work/rss"
echo "held search: $(cat "$work/flood1.log")"
echo "held search: before $(mb "$start") MB, peak $(mb "$peak") MB, at the flood's end $(mb "${atFloodEnd:-0}") MB, 10 s later $(mb "${last:-0}") MB"
echo "summary|Discovery under a flood of engine answers: the host's resident memory over a ${flood}-s flood|$(mb "$start") MB before, peak $(mb "$peak") MB, $(mb "${last:-0}") MB after|bounded"

# 2. How long one search is held.
"$probe" flood --from 127.0.0.5 --seconds 20 > "$work/flood2.log" 2>&1 &
peer=$!
sleep 0.5
"$testhost" discover "$bundle" 40 > "$work/host2.log" 2>&1 || true
wait "$peer" 2>/dev/null || true
peer=""
held="$(sed -n 's/^targeted 127.0.0.5 after \([0-9]*\) ms$/\1/p' "$work/host2.log")"
echo "held search: with a 20-s flood from 127.0.0.5 the plug-in targeted it after ${held:-no} ms"
echo "summary|Discovery under a 20-s flood of engine answers: controller start to targeting the peer|${held:-never} ms|a few seconds"

# 3. The responder after a burst of questions.
"$testhost" discover "$bundle" $((burstTimeout + 20)) > "$work/host3.log" 2>&1 &
host=$!
sleep 3
"$probe" burst --count 300 --timeout "$burstTimeout" > "$work/burst.log" 2>&1 || true
answered="$(sed -n 's/^services answer after \([0-9]*\) ms.*$/\1/p' "$work/burst.log")"
echo "burst: $(cat "$work/burst.log")"
echo "summary|Responder: a services question sent after 300 questions for the plug-in's type|${answered:-not answered within $burstTimeout s}$( [ -n "$answered" ] && echo ' ms')|well under 1 s"

#!/usr/bin/env bash
# Makes the recordings in recordings/: `horvane ptp4l --record` beside two
# real ptp4l (a grandmaster and a slave in network namespaces of their own,
# software time stamping, `free_running 1`, as ptp4l_peer_test.sh sets them
# up) through one transition each, and the output its replay prints. Not
# run by the tests: run it by hand (as root) to make the recordings again,
# then check them in. Ptp4lCommandTest replays each.
#
#   make_recordings.sh HORVANE_TOOL PTP4L_MGMT OUT_DIR
#
#   slave-restart   the slave ptp4l (the one polled) killed and started again
#   gm-restart      the grandmaster ptp4l killed and started again
#   utc-offset      currentUtcOffset 37 -> 38, valid and traceable, mid-run
#   slave-restart-early-16hz
#                   16 Syncs a second, the slave ptp4l restarted 1 s into the
#                   run, before the rate has a fit
#
# Four Syncs a second (logSyncInterval -2) but for the last.
#
# Every process started here is ended by its id, the namespaces and the
# temporary directory are removed on every path, every wait is bounded.
set -u

tool=$1 mgmt=$2 out=$3

# shellcheck source=tests/testbed/ptp4l_netns.sh
. "$(dirname "$0")/../../testbed/ptp4l_netns.sh"
netns_begin horvane-recordings
ns_gm=hrgm-$suffix ns_sl=hrsl-$suffix
if_gm=hrg$suffix if_sl=hrs$suffix
netns_add "$ns_gm"
netns_add "$ns_sl"
netns_veth "$ns_gm" "$if_gm" "$ns_sl" "$if_sl"

common="free_running 1
logSyncInterval @LOG_SYNC@
logAnnounceInterval -1
announceReceiptTimeout 3"
configure() {
    local c=${common/@LOG_SYNC@/$1}
    printf '[global]\n%s\npriority1 100\nuds_address %s\n' "$c" "$tmp/gm.sock" > "$tmp/gm.cfg"
    printf '[global]\n%s\npriority1 200\nuds_address %s\n' "$c" "$tmp/sl.sock" > "$tmp/sl.cfg"
}
configure -2

start_gm() {
    ptp4l_start gm "$ns_gm" "$if_gm" "$tmp/gm.cfg"
    wait_for 10 "the grandmaster's socket" test -S "$tmp/gm.sock"
    wait_for 10 "the grandmaster to answer" m "$tmp/gm.sock" port-state
    m "$tmp/gm.sock" set-gm currentUtcOffset=37 currentUtcOffsetValid=1 ptpTimescale=1 timeTraceable=0 >/dev/null ||
        fail "SET GRANDMASTER_SETTINGS_NP"
}
start_sl() {
    rm -f "$tmp/sl.sock"
    ptp4l_start sl "$ns_sl" "$if_sl" "$tmp/sl.cfg"
    wait_for 10 "the slave's socket" test -S "$tmp/sl.sock"
    wait_for 20 "the slave port to reach UNCALIBRATED or SLAVE" output_has "CALIBRATED\|SLAVE" m "$tmp/sl.sock" port-state
    m "$tmp/sl.sock" set-sync-uncertain 0 >/dev/null || fail "SET SYNCHRONIZATION_UNCERTAIN_NP"
}
settle() {
    wait_for 30 "the slave port to reach SLAVE" output_has "^SLAVE$" m "$tmp/sl.sock" port-state
    sleep 2
}

start_gm
start_sl
settle

mkdir -p "$out"
# record NAME SECONDS: the tool in the background, recording.
record() {
    "$tool" ptp4l --uds "$tmp/sl.sock" --system-clock ptp --rate 8 --duration "$2" --timeout-ms 200 --record "$out/$1.rec" \
        > "$tmp/$1.live" 2> "$tmp/$1.err" &
    tool_pid=$!
    pids+=("$tool_pid")
}
finish() {
    wait "$tool_pid"
    forget "$tool_pid"
    "$tool" ptp4l --replay "$out/$1.rec" | tail -n +2 > "$out/$1.out"
    tail -n +2 "$tmp/$1.live" | diff -q - "$out/$1.out" >/dev/null ||
        { echo "note: $1: the live run's output and the replay's differ"; tail -n +2 "$tmp/$1.live" | diff - "$out/$1.out" | head -5; }
    grep '^summary' "$out/$1.out"
}

echo "== slave-restart"
record slave-restart 16
sleep 4
ptp4l_stop sl
sleep 1
start_sl
finish slave-restart
settle

echo "== utc-offset"
record utc-offset 12
sleep 3
m "$tmp/gm.sock" set-gm currentUtcOffset=38 currentUtcOffsetValid=1 timeTraceable=1 >/dev/null || fail "SET"
finish utc-offset
m "$tmp/gm.sock" set-gm currentUtcOffset=37 currentUtcOffsetValid=1 timeTraceable=0 >/dev/null || fail "SET"
settle

echo "== gm-restart"
record gm-restart 16
sleep 3
ptp4l_stop gm
sleep 2
start_gm
finish gm-restart
settle

echo "== slave-restart-early-16hz"
ptp4l_stop gm
ptp4l_stop sl
configure -4
start_gm
start_sl
settle
record slave-restart-early-16hz 12
sleep 1
ptp4l_stop sl
sleep 1
start_sl
finish slave-restart-early-16hz
echo "done"

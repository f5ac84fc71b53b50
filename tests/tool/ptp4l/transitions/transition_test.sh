#!/usr/bin/env bash
# `horvane ptp4l` beside real ptp4l through one transition a PTP network goes
# through, checked on every row against the wire time.
#
#   transition_test.sh TRANSITION SYNC HORVANE_TOOL PTP4L_MGMT OUT_DIR [CLIENT_CHECK]
#
# TRANSITION, one run each:
#   slave-restart-early  the slave ptp4l (the one the tool polls) restarted a
#                        few Syncs after the tool started, before a rate fit
#   slave-restart-late   the same once the rate has a fit
#   gm-restart           the grandmaster stopped until the slave gives it up
#                        (LISTENING), then started again
#   second-gm            a second grandmaster with a better priority1 joins,
#                        the slave follows it, it leaves, the slave goes back
#   utc-offset           the grandmaster's currentUtcOffset 37 -> 38 (valid,
#                        time-traceable) mid-run
#   utc-flags            currentUtcOffsetValid, timeTraceable and
#                        ptpTimescale switched off and on, one at a time
#   gm-frozen            the grandmaster stopped (SIGSTOP) past the slave's
#                        announce timeout, then let go on (SIGCONT)
#   sync-loss            the grandmaster's frames lost (its bridge port
#                        blocked, the link kept up) for longer than the
#                        freshness bound and shorter than the announce
#                        timeout, twice, then none
#   tp-flip              ptpTimescale switched every 0.75 s (1hz) or 0.5 s
#                        (16hz) for 12 s: ptp4l corrects each Sync by the
#                        flag of the last Announce, which a later poll of
#                        the Sync need not see
#   sync-faster          the grandmaster restarted at 16 Syncs a second (1hz:
#                        the slave's configuration stays at one), then its
#                        Syncs lost for 2 s (the grandmaster stopped, within
#                        the slave's Announce timeout)
#   sync-slower          the grandmaster restarted at one Sync a second
#                        (16hz: the slave's configuration stays at 16), then
#                        its Syncs lost for 2 s
# SYNC: 1hz (ptp4l's defaults: one Sync a second, an Announce every 2 s,
#       timeout after 3) or 16hz (logSyncInterval -4, an Announce every 250 ms).
#
# Two or three ptp4l in network namespaces of their own on one bridge, with
# software time stamping over layer 2 and `free_running 1`, so that no ptp4l
# adjusts this machine's clock; the slave is slaveOnly. Every grandmaster is
# set to currentUtcOffset 37, valid, time-traceable, on the PTP timescale
# before its first Announce. The truth is the wire time: all of them run on
# this machine's CLOCK_REALTIME, so the PTP time of the tool's CLOCK_REALTIME
# reading is that reading (transition_check.py says how each row is checked).
# The test writes what it does, with the CLOCK_REALTIME time, to
# OUT_DIR/NAME.events, the tool's CSV to OUT_DIR/NAME.csv and its output to
# OUT_DIR/NAME.out (a run that did not pass is kept in OUT_DIR/failed.NAME).
#
# After each transition the tool must be back in currentDS within
# RECOVER_S: 20 s (20 Syncs) at 1 Hz, 8 s (128 Syncs) at 16 Hz, counted from
# the moment ptp4l itself is back (the slave in SLAVE behind the grandmaster,
# or the slave reporting the new time properties).
#
# With CLIENT_CHECK (tests/client/ClientWireCheck.cpp) the tool also keeps
# its clock segment (--publish), and a client process reads it at 1 kHz
# through libhorvane-client for the whole run: every synchronized read's
# interval must contain the wire time (its own CLOCK_REALTIME reading); its
# summary line (reads by status, the interval's widths) goes to
# OUT_DIR/NAME.client and to the output.
#
# With HORVANE_PTP4L_RECORD_DIR set and a tool that takes --record, the run
# is recorded to that directory as NAME.record.
#
# Exit 77 (skipped) without root, ptp4l, pmc or network namespaces. Every
# process started here is ended by its id, the namespaces and the temporary
# directory are removed on every path, every wait is bounded: a run takes
# 15 s to 100 s, and at most about 4 minutes whatever ptp4l does.
set -u

transition=$1 sync=$2 tool=$3 mgmt=$4 out=$5 client_check=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/testbed/ptp4l_netns.sh
. "$here/../../../testbed/ptp4l_netns.sh"

case $transition in
slave-restart-early | slave-restart-late | gm-restart | second-gm | utc-offset | utc-flags | gm-frozen | sync-loss | tp-flip) ;;
sync-faster) [ "$2" = 1hz ] || { echo "transition_test.sh: sync-faster runs at 1hz"; exit 2; } ;;
sync-slower) [ "$2" = 16hz ] || { echo "transition_test.sh: sync-slower runs at 16hz"; exit 2; } ;;
*) echo "transition_test.sh: unknown transition '$transition'"; exit 2 ;;
esac
# PRE_S: the tool's steady run before the transition; STEP_S: how long a
# state of the grandmaster holds where the test makes several; LOSS_S: how
# long its frames are lost (past 4 Sync intervals, within 3 Announces).
case $sync in
1hz) intervals="" poll_hz=4 RECOVER_S=20 PRE_S=12 EARLY_S=3 STEP_S=8 LOSS_S=5 FLIP_S=0.75 ;;
16hz) intervals=$'logSyncInterval -4\nlogAnnounceInterval -2\nannounceReceiptTimeout 3\n'
    poll_hz=8 RECOVER_S=8 PRE_S=5 EARLY_S=1 STEP_S=3 LOSS_S=0.5 FLIP_S=0.5 ;;
*) echo "transition_test.sh: SYNC is 1hz or 16hz, not '$sync'"; exit 2 ;;
esac
name=$transition.$sync

netns_begin "horvane-ptp4l-$name"
command -v pmc >/dev/null || skip "pmc is not installed (Debian package linuxptp)"
command -v python3 >/dev/null || skip "python3 is not installed"
mkdir -p "$out" || fail "cannot make $out"
# A run that did not pass (no NAME.passed) is kept in OUT_DIR/failed.NAME,
# the last one only, so that a re-run of a failure seen once under load does
# not erase its rows.
if [ -e "$out/$name.csv" ] && [ ! -e "$out/$name.passed" ]; then
    rm -rf "$out/failed.$name" && mkdir "$out/failed.$name" && mv "$out/$name".* "$out/failed.$name/"
fi
rm -f "$out/$name".*
events=$out/$name.events
: > "$events"
# event KIND [ARGS...]: one line of the events file, at CLOCK_REALTIME now.
event() { echo "$(date +%s%N) $*" >> "$events"; }

ns_br=hvbr-$suffix ns_gm=hvgm-$suffix ns_g2=hvg2-$suffix ns_sl=hvsl-$suffix
if_gm=hvg$suffix if_g2=hvh$suffix if_sl=hvs$suffix
netns_bridge "$ns_br"
for ns in "$ns_gm" "$ns_g2" "$ns_sl"; do netns_add "$ns"; done
netns_bridge_port "$ns_br" "$ns_gm" "$if_gm"
netns_bridge_port "$ns_br" "$ns_g2" "$if_g2"
netns_bridge_port "$ns_br" "$ns_sl" "$if_sl"

# config NAME LINES: NAME's configuration; never without free_running.
config() {
    printf '[global]\nfree_running 1\n%s%s\nuds_address %s\n' "$intervals" "$2" "$tmp/$1.sock" > "$tmp/$1.cfg"
}
config gm "priority1 100"
config g2 "priority1 50"
config sl "slaveOnly 1"
# The grandmaster's configuration after a change of its Sync interval: the
# other rate's (the slave's stays as it is).
gm_sync_config() {
    case $1 in
    16hz) printf '[global]\nfree_running 1\nlogSyncInterval -4\nlogAnnounceInterval -2\nannounceReceiptTimeout 3\n' ;;
    1hz) printf '[global]\nfree_running 1\nlogAnnounceInterval -2\nannounceReceiptTimeout 3\n' ;;
    esac > "$tmp/gm.cfg"
    printf 'priority1 100\nuds_address %s\n' "$tmp/gm.sock" >> "$tmp/gm.cfg"
}

# linuxptp's own client, for what ptp4l-mgmt does not print.
pmc_get() { pmc -u -b 0 -i "$tmp/pmc.$BASHPID" -s "$tmp/$1.sock" "GET $2" 2>/dev/null; }
clock_identity() { pmc_get "$1" DEFAULT_DATA_SET | awk '$1 == "clockIdentity" { print $2 }'; }
slave_grandmaster() { pmc_get sl TIME_STATUS_NP | awk '$1 == "gmIdentity" { print $2 }'; }
# follows ID: the slave's port in SLAVE behind grandmaster ID.
follows() { output_has "^SLAVE$" m "$tmp/sl.sock" port-state && [ "$(slave_grandmaster)" = "$1" ]; }
# leaves: the slave answers with a port state other than SLAVE (a request
# that times out on a loaded machine is not an answer).
leaves() { local state; state=$(m "$tmp/sl.sock" port-state 2>/dev/null) && [ -n "$state" ] && [ "$state" != SLAVE ]; }

# set_tries SOCKET SET...: a SET through ptp4l-mgmt, tried up to 3 times: on
# a loaded machine one request can outlast its 500 ms timeout, and a SET of
# the same values again changes nothing.
set_tries() {
    local tries
    for ((tries = 3; tries > 0; tries--)); do
        m "$@" >/dev/null && return 0
    done
    return 1
}
# start_gm NAME NS IF: a grandmaster, set to offset 37 valid on the PTP
# timescale as soon as it answers. Until then it would announce ptp4l's
# defaults (offset 37 invalid, an arbitrary timescale): the events say so,
# though it rarely announces anything that early.
start_gm() {
    event tp 37 0 0
    ptp4l_start "$1" "$2" "$3" "$tmp/$1.cfg"
    wait_for 10 "$1 to answer" m "$tmp/$1.sock" port-state
    set_tries "$tmp/$1.sock" set-gm currentUtcOffset=37 currentUtcOffsetValid=1 ptpTimescale=1 timeTraceable=1 ||
        fail "SET GRANDMASTER_SETTINGS_NP on $1"
    event tp-seen
    event tp 37 1 1
}
# start_slave: the slave, told that its synchronisation is certain (a
# free-running ptp4l stays UNCALIBRATED otherwise).
start_slave() {
    ptp4l_start sl "$ns_sl" "$if_sl" "$tmp/sl.cfg"
    wait_for 10 "the slave to answer" m "$tmp/sl.sock" port-state
    set_tries "$tmp/sl.sock" set-sync-uncertain 0 || fail "SET SYNCHRONIZATION_UNCERTAIN_NP"
}
# reported OFFSET VALID TIMESCALE: waits for the slave to report these time
# properties, and notes the moment.
reported() {
    wait_for 20 "the slave to report offset $1 valid $2 timescale $3" \
        output_has "current_utc_offset=$1 current_utc_offset_valid=$2 ptp_timescale=$3" m "$tmp/sl.sock" time-properties
    event tp-seen
}
# set_gm OFFSET VALID TIMESCALE TRACEABLE: the grandmaster's time properties,
# and the moment the slave reports them.
set_gm() {
    event tp "$1" "$2" "$3"
    set_tries "$tmp/gm.sock" set-gm currentUtcOffset="$1" currentUtcOffsetValid="$2" ptpTimescale="$3" \
        timeTraceable="$4" || fail "SET GRANDMASTER_SETTINGS_NP"
    reported "$1" "$2" "$3"
}

start_gm gm "$ns_gm" "$if_gm"
gm_id=$(clock_identity gm)
[ -n "$gm_id" ] || fail "no clock identity from the grandmaster"
start_slave
wait_for 30 "the slave to follow the grandmaster" follows "$gm_id"
reported 37 1 1
# The slave's own start is not this test's transition: the tool starts once
# ptp4l has computed an offset (0 until then).
wait_for 20 "the slave to compute an offset" output_has "master_offset=-\?[1-9]" m "$tmp/sl.sock" time-status
echo "== $name: grandmaster $gm_id, slave in SLAVE"

record=()
if [ -n "${HORVANE_PTP4L_RECORD_DIR:-}" ]; then
    if "$tool" ptp4l --help 2>&1 | grep -q -- '--record'; then
        mkdir -p "$HORVANE_PTP4L_RECORD_DIR" || fail "cannot make $HORVANE_PTP4L_RECORD_DIR"
        record=(--record "$HORVANE_PTP4L_RECORD_DIR/$name.record")
    else
        echo "note: this horvane ptp4l takes no --record; nothing is recorded"
    fi
fi
publish=()
if [ -n "$client_check" ]; then
    publish=(--publish "$tmp/clock")
    # Waits for the segment; ended by SIGTERM after the tool.
    "$client_check" "$tmp/clock" 1000 270 > "$out/$name.client" 2>&1 &
    client_pid=$!
    pids+=("$client_pid")
fi
# Ended by SIGTERM once the transition is over; --duration only bounds it.
"$tool" ptp4l --uds "$tmp/sl.sock" --system-clock ptp --rate "$poll_hz" --duration 240 --csv "$out/$name.csv" \
    "${record[@]}" "${publish[@]}" > "$out/$name.out" 2>&1 &
tool_pid=$!
pids+=("$tool_pid")
event settled the start

case $transition in
slave-restart-early | slave-restart-late)
    if [ "$transition" = slave-restart-early ]; then sleep "$EARLY_S"; else sleep "$PRE_S"; event steady; fi
    event mark the slave ptp4l restarted
    ptp4l_stop sl
    sleep 1
    start_slave
    wait_for 30 "the restarted slave to follow the grandmaster" follows "$gm_id"
    event settled the slave restart
    ;;
gm-restart)
    sleep "$PRE_S"
    event steady
    event mark the grandmaster stopped
    ptp4l_stop gm
    wait_for 30 "the slave to give the grandmaster up" leaves
    event mark the grandmaster restarted
    start_gm gm "$ns_gm" "$if_gm"
    wait_for 30 "the slave to follow the restarted grandmaster" follows "$gm_id"
    reported 37 1 1
    event settled the grandmaster restart
    ;;
second-gm)
    sleep "$PRE_S"
    event steady
    event mark a second grandmaster joins
    start_gm g2 "$ns_g2" "$if_g2"
    g2_id=$(clock_identity g2)
    [ -n "$g2_id" ] || fail "no clock identity from the second grandmaster"
    wait_for 30 "the slave to follow the second grandmaster $g2_id" follows "$g2_id"
    reported 37 1 1
    event settled the second grandmaster joining
    sleep "$RECOVER_S"
    event steady
    event mark the second grandmaster leaves
    ptp4l_stop g2
    wait_for 30 "the slave to follow the first grandmaster again" follows "$gm_id"
    event settled the second grandmaster leaving
    ;;
utc-offset)
    sleep "$PRE_S"
    event steady
    event mark currentUtcOffset 37 to 38
    set_gm 38 1 1 1
    event settled the UTC offset change
    ;;
gm-frozen)
    sleep "$PRE_S"
    event steady
    event mark the grandmaster frozen
    kill -STOP "${ptp4l_pid[gm]}" || fail "cannot stop the grandmaster"
    poll_until 30 "the slave to give the frozen grandmaster up" leaves
    sleep "$EARLY_S"
    kill -CONT "${ptp4l_pid[gm]}" || fail "cannot let the grandmaster go on"
    wait_for 30 "the slave to follow the thawed grandmaster" follows "$gm_id"
    event settled the grandmaster thawed
    ;;
sync-loss)
    command -v bridge >/dev/null || skip "bridge is not installed (Debian package iproute2)"
    sleep "$PRE_S"
    event steady
    event mark Syncs lost
    for _ in 1 2; do
        bridge -n "$ns_br" link set dev "b$if_gm" state 0 || fail "cannot block the grandmaster's bridge port"
        sleep "$LOSS_S"
        bridge -n "$ns_br" link set dev "b$if_gm" state 3 || fail "cannot unblock the grandmaster's bridge port"
        sleep "$STEP_S"
    done
    wait_for 30 "the slave to follow the grandmaster after the loss" follows "$gm_id"
    event settled Syncs no longer lost
    ;;
utc-flags)
    sleep "$PRE_S"
    event steady
    for step in "37 0 1 1 currentUtcOffsetValid off" "37 1 1 0 timeTraceable off" "37 1 1 1 timeTraceable on" \
        "37 1 0 1 ptpTimescale off" "37 1 1 1 ptpTimescale on"; do
        set -- $step
        event mark "${@:5}"
        set_gm "$1" "$2" "$3" "$4"
        event settled "${@:5}"
        sleep "$STEP_S"
    done
    ;;
tp-flip)
    sleep "$PRE_S"
    event steady
    event mark ptpTimescale flipping
    # Both flags are accepted while flipping: the slave takes each from the
    # next Announce (up to 2 s later at 1hz), and the row's PTP time
    # against the wire is the check that matters here.
    flag=0
    for ((i = 0; i < 16; i++)); do
        event tp 37 1 "$flag"
        set_tries "$tmp/gm.sock" set-gm currentUtcOffset=37 currentUtcOffsetValid=1 ptpTimescale="$flag" \
            timeTraceable=1 || fail "SET GRANDMASTER_SETTINGS_NP"
        event tp-seen
        flag=$((1 - flag))
        sleep "$FLIP_S"
    done
    set_gm 37 1 1 1
    event settled ptpTimescale flipping
    tp_margin=$((4 * 1000000000))
    ;;
sync-faster | sync-slower)
    [ "$transition" = sync-faster ] && rate=16hz || rate=1hz
    sleep "$PRE_S"
    event steady
    event mark the grandmaster restarted at "$rate"
    ptp4l_stop gm
    gm_sync_config "$rate"
    start_gm gm "$ns_gm" "$if_gm"
    wait_for 30 "the slave to follow the restarted grandmaster" follows "$gm_id"
    reported 37 1 1
    event settled the grandmaster at "$rate"
    sleep "$RECOVER_S"
    event steady
    event mark the grandmaster stopped for 2 s
    ptp4l_stop gm
    sleep 2
    start_gm gm "$ns_gm" "$if_gm"
    wait_for 30 "the slave to follow the grandmaster again" follows "$gm_id"
    reported 37 1 1
    event settled the grandmaster back
    ;;
esac

sleep "$RECOVER_S"
# end_bounded PID: SIGTERM, 10 s at most, then SIGKILL; sets rc to its exit status.
end_bounded() {
    kill -TERM "$1" 2>/dev/null
    for ((tries = 50; tries > 0; tries--)); do kill -0 "$1" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$1" 2>/dev/null
    wait "$1"
    rc=$?
    forget "$1"
}
# The tool ends on SIGTERM after its summary.
end_bounded "$tool_pid"
grep -E '^(mode|summary): ' "$out/$name.out"
grep -q '^summary: ' "$out/$name.out" || fail "$name: the tool printed no summary (exit $rc)"
[ "$rc" = 143 ] || fail "$name: the tool exited with $rc before the run was over"
if [ -n "$client_check" ]; then
    end_bounded "$client_pid"
    cat "$out/$name.client"
    [ "$rc" = 0 ] || fail "$name: the client read an interval without the wire time, or none synchronized (exit $rc)"
fi

for log in "$tmp"/*.log; do cp "$log" "$out/$name.${log##*/}"; done
polls=$(sed -n 's/^summary: .* polls=\([0-9]*\) .*/\1/p' "$out/$name.out")
python3 "$here/transition_check.py" --csv "$out/$name.csv" --events "$events" --name "$name" \
    --recover-ns "$((RECOVER_S * 1000000000))" ${polls:+--polls "$polls"} ${tp_margin:+--tp-margin-ns "$tp_margin"} ||
    fail "$name: rows against the wire time"
# Steady after the last transition: at least 3 of 4 polls in currentDS over
# the last half of RECOVER_S.
python3 - "$out/$name.csv" "$((RECOVER_S * 500000000))" <<'PY' || fail "$name: not steady in currentDS at the end"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
end = int(rows[-1]["local_time_ns"])
tail = [r for r in rows if r["local_time_ns"] and end - int(r["local_time_ns"]) <= int(sys.argv[2])]
current = sum(r["mode"] == "currentDS" for r in tail)
print("steady: %d of %d polls in currentDS over the last %.1f s" % (current, len(tail), int(sys.argv[2]) / 1e9))
sys.exit(0 if tail and 4 * current >= 3 * len(tail) else 1)
PY
: > "$out/$name.passed"
echo PASS

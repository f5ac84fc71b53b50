#!/usr/bin/env bash
# `horvane ptp4l` against two real ptp4l instances: a grandmaster and a
# slave in two network namespaces of their own, joined by a veth pair, with
# software time stamping over layer 2 and `free_running 1`, so that neither
# adjusts this machine's clock.
#
#   ptp4l_peer_test.sh HORVANE_TOOL PTP4L_MGMT CSV_CHECK OUT_DIR
#
# The truth is the wire time: both ptp4l run on this machine's CLOCK_REALTIME,
# so what the grandmaster sends as its time is a reading of that clock, and
# the PTP time of the tool's fresh CLOCK_REALTIME reading is that reading.
# ptp4l-csv-check compares each row with it, within BOUND_NS (below).
#   1. slave port UNCALIBRATED: never a current-data-set result;
#   2. grandmaster on the PTP timescale, currentUtcOffset 37 valid: ptpTime
#      is the wire time, utcTime 37 s less;
#   3. currentUtcOffsetValid cleared: ptpTime the wire time (ptp4l still
#      takes its own 37 s off, and the tool adds them back), utcTime too;
#   4. grandmaster on an arbitrary timescale: no correction anywhere;
#   5. grandmaster stopped: the current data set is left within the
#      freshness bound, and ptpTime does not jump at the switch.
# Also: a request for another domain gets no answer (exit 2).
#
# BOUND_NS, 100 us: ptp4l's master_offset under software time stamping on
# a veth pair is off by the asymmetry of the kernel's receive and transmit
# time stamps (a few us) plus scheduling delay of either ptp4l (tens of us
# on a loaded machine); the tool adds at most rate error x Sync age (1 ppm x
# 250 ms = 0.25 us) and the two clock reads of its pair (under 1 us).
# SYNC_BOUND_NS: the tool's default, 4 sync intervals of 2^-4 s.
#
# Exit 77 (skipped) without root, without ptp4l, or where namespaces cannot
# be made. Every process started here is ended by its id, the namespaces and
# the temporary directory are removed on every path, every wait is bounded.
set -u

tool=$1 mgmt=$2 check=$3 out=$4
horvane() { "$tool" ptp4l "$@"; }

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
command -v ptp4l >/dev/null || skip "ptp4l is not installed (Debian package linuxptp)"
command -v ip >/dev/null || skip "ip is not installed (Debian package iproute2)"

suffix=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
ns_gm=hvgm-$suffix ns_sl=hvsl-$suffix
if_gm=hvg$suffix if_sl=hvs$suffix
tmp=$(mktemp -d "${TMPDIR:-/tmp}/horvane-ptp4l-test.XXXXXX")
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    ip netns del "$ns_gm" 2>/dev/null
    ip netns del "$ns_sl" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Forget a process once it has been ended and waited for.
forget() {
    local keep=() pid
    for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
    pids=("${keep[@]}")
}

fail() {
    echo "FAIL: $*"
    for f in gm.log sl.log; do
        [ -f "$tmp/$f" ] && { echo "--- $f (last lines)"; tail -n 15 "$tmp/$f"; }
    done
    exit 1
}

ip netns add "$ns_gm" 2>/dev/null || skip "cannot make network namespaces here"
ip netns add "$ns_sl" || fail "cannot make the second namespace"
ip link add "$if_gm" type veth peer name "$if_sl" || fail "cannot make the veth pair"
ip link set "$if_gm" netns "$ns_gm" && ip link set "$if_sl" netns "$ns_sl" || fail "cannot move the veth ends"
for pair in "$ns_gm $if_gm" "$ns_sl $if_sl"; do
    set -- $pair
    ip -n "$1" link set lo up && ip -n "$1" link set "$2" up || fail "cannot bring up $2 in $1"
done

# The grandmaster wins the election on priority1; the slave is not
# slave-only, so that it takes the grandmaster role itself (gmPresent
# false) once the grandmaster is gone.
BOUND_NS=100000
SYNC_BOUND_NS=250000000
common="free_running 1
logSyncInterval -4
logAnnounceInterval -2
announceReceiptTimeout 3"
printf '[global]\n%s\npriority1 100\nuds_address %s\n' "$common" "$tmp/gm.sock" > "$tmp/gm.cfg"
printf '[global]\n%s\npriority1 200\nuds_address %s\n' "$common" "$tmp/sl.sock" > "$tmp/sl.cfg"

ip netns exec "$ns_gm" ptp4l -f "$tmp/gm.cfg" -i "$if_gm" -S -2 -m > "$tmp/gm.log" 2>&1 &
gm_pid=$!
pids+=("$gm_pid")
ip netns exec "$ns_sl" ptp4l -f "$tmp/sl.cfg" -i "$if_sl" -S -2 -m > "$tmp/sl.log" 2>&1 &
sl_pid=$!
pids+=("$sl_pid")

# wait_for SECONDS DESCRIPTION COMMAND...: retries COMMAND every 0.2 s.
wait_for() {
    local seconds=$1 what=$2 tries
    shift 2
    for ((tries = seconds * 5; tries > 0; tries--)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    fail "timed out after ${seconds} s waiting for $what"
}
m() { "$mgmt" --uds "$1" --timeout-ms 500 "${@:2}"; }
output_has() { local text=$1; shift; "$@" 2>/dev/null | grep -q -- "$text"; }

wait_for 10 "both management sockets" test -S "$tmp/gm.sock" -a -S "$tmp/sl.sock"
wait_for 10 "the grandmaster to answer" m "$tmp/gm.sock" port-state

mkdir -p "$out"
# run NAME SECONDS [OPTIONS]: the tool for SECONDS, CSV and output in $out.
run() {
    local name=$1 seconds=$2
    shift 2
    horvane --uds "$tmp/sl.sock" --rate 8 --duration "$seconds" --csv "$out/$name.csv" "$@" > "$out/$name.out" 2>&1
    rc=$?
    tail -n 3 "$out/$name.out"
    grep -q '^summary: ' "$out/$name.out" || fail "$name: no summary line"
}
check() { "$check" --bound-ns $BOUND_NS --sync-bound-ns $SYNC_BOUND_NS "$@"; }

echo "== grandmaster: currentUtcOffset 37, valid, PTP timescale; slave port UNCALIBRATED"
m "$tmp/gm.sock" set-gm currentUtcOffset=37 currentUtcOffsetValid=1 ptpTimescale=1 || fail "SET GRANDMASTER_SETTINGS_NP"
# With free_running the slave stays UNCALIBRATED until told that its
# synchronisation is certain.
wait_for 20 "the slave port to reach UNCALIBRATED" output_has "^UNCALIBRATED$" m "$tmp/sl.sock" port-state
run uncalibrated 1.5
[ $rc = 0 ] || fail "horvane ptp4l exited with $rc"
check --csv "$out/uncalibrated.csv" --phase uncalibrated --utc-offset 37 --expect local || fail "uncalibrated rows"
grep -q 'port UNCALIBRATED' "$out/uncalibrated.csv" || fail "uncalibrated: the reason is not the port state"

m "$tmp/sl.sock" set-sync-uncertain 0 || fail "SET SYNCHRONIZATION_UNCERTAIN_NP"
wait_for 20 "the slave to follow the grandmaster" output_has "gm_present=1 ingress_time=[1-9]" m "$tmp/sl.sock" time-status
wait_for 20 "the slave to report the UTC offset as valid" \
    output_has "current_utc_offset=37 current_utc_offset_valid=1 ptp_timescale=1" m "$tmp/sl.sock" time-properties
wait_for 20 "the slave port to reach SLAVE" output_has "^SLAVE$" m "$tmp/sl.sock" port-state

# linuxptp's own client reads the same time properties.
if command -v pmc >/dev/null; then
    pmc -u -b 0 -s "$tmp/sl.sock" "GET TIME_PROPERTIES_DATA_SET" > "$tmp/pmc.txt" 2>&1
    grep -Eq "currentUtcOffset +37" "$tmp/pmc.txt" && grep -Eq "currentUtcOffsetValid +1" "$tmp/pmc.txt" &&
        grep -Eq "ptpTimescale +1" "$tmp/pmc.txt" || { cat "$tmp/pmc.txt"; fail "pmc disagrees"; }
fi

echo "== PTP timescale, offset valid"
run ptp-timescale 3 --metrics "$out/ptp-timescale.prom"
[ $rc = 0 ] || fail "horvane ptp4l exited with $rc"
check --csv "$out/ptp-timescale.csv" --phase ptp-timescale --utc-offset 37 || fail "ptp-timescale rows"
# Parsed by a real parser of the format: Debian's python3-prometheus-client.
if /usr/bin/python3 -c 'import prometheus_client' 2>/dev/null; then
    /usr/bin/python3 - "$out/ptp-timescale.prom" "$tmp/sl.sock" <<'PY' || fail "the metrics file does not parse as the Prometheus text format"
import sys
from prometheus_client.parser import text_string_to_metric_families
samples = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = dict(s.labels)
        assert labels.pop("uds") == sys.argv[2] and labels.pop("domain") == "0", s
        samples[(s.name, tuple(sorted(labels.items())))] = s.value
assert samples[("horvane_ptp4l_mode", (("mode", "currentDS"),))] == 1, samples
assert abs(samples[("horvane_ptp4l_system_offset_seconds", ())]) < 1e-4, samples
assert samples[("horvane_ptp4l_polls_total", (("mode", "currentDS"),))] >= 3, samples
assert samples[("horvane_ptp4l_bad_data_total", ())] == 0, samples
print("metrics: %d samples parse" % len(samples))
PY
else
    echo "note: python3-prometheus-client is not installed; the metrics file is not parsed"
fi

echo "== currentUtcOffsetValid cleared"
m "$tmp/gm.sock" set-gm currentUtcOffsetValid=0 || fail "SET GRANDMASTER_SETTINGS_NP"
wait_for 20 "the slave to report the UTC offset as not valid" \
    output_has "current_utc_offset_valid=0" m "$tmp/sl.sock" time-properties
run offset-invalid 2
[ $rc = 0 ] || fail "horvane ptp4l exited with $rc"
check --csv "$out/offset-invalid.csv" --phase offset-invalid --utc-offset 37 || fail "offset-invalid rows"

echo "== arbitrary timescale"
m "$tmp/gm.sock" set-gm currentUtcOffsetValid=1 ptpTimescale=0 || fail "SET GRANDMASTER_SETTINGS_NP"
wait_for 20 "the slave to report an arbitrary timescale" output_has "ptp_timescale=0" m "$tmp/sl.sock" time-properties
run arb-timescale 2
[ $rc = 0 ] || fail "horvane ptp4l exited with $rc"
check --csv "$out/arb-timescale.csv" --phase arb-timescale --utc-offset 37 || fail "arb-timescale rows"

echo "== a request for another domain gets no answer"
horvane --uds "$tmp/sl.sock" --domain 7 --timeout-ms 300 --duration 1 > "$tmp/domain.out" 2>&1
rc=$?
[ $rc = 2 ] || { cat "$tmp/domain.out"; fail "wrong domain: exit $rc, expected 2"; }
grep -q "no reply from ptp4l at $tmp/sl.sock" "$tmp/domain.out" || { cat "$tmp/domain.out"; fail "wrong domain: no clear error"; }

echo "== grandmaster stopped"
m "$tmp/gm.sock" set-gm currentUtcOffsetValid=1 ptpTimescale=1 || fail "SET GRANDMASTER_SETTINGS_NP"
wait_for 20 "the slave to report the PTP timescale" output_has "ptp_timescale=1" m "$tmp/sl.sock" time-properties
# Started directly (not through the function) so that $! is the tool's id.
"$tool" ptp4l --uds "$tmp/sl.sock" --rate 8 --duration 5 --csv "$out/fallback.csv" > "$out/fallback.out" 2>&1 &
horvane_pid=$!
pids+=("$horvane_pid")
sleep 1.5
kill "$gm_pid"
wait "$gm_pid"
forget "$gm_pid"
wait "$horvane_pid"
rc=$?
forget "$horvane_pid"
grep '^mode: ' "$out/fallback.out"
tail -n 2 "$out/fallback.out"
[ $rc = 0 ] || fail "horvane ptp4l exited with $rc"
check --csv "$out/fallback.csv" --phase fallback --utc-offset 37 --expect fallback || fail "fallback rows"

echo "PASS"

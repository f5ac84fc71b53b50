#!/usr/bin/env bash
# `horvane ptp4l` against two real ptp4l instances: a grandmaster and a
# slave in two network namespaces of their own, joined by a veth pair, with
# software time stamping over layer 2 and `free_running 1`, so that neither
# adjusts this machine's clock.
#
#   ptp4l_peer_test.sh HORVANE_TOOL PTP4L_MGMT OUT_DIR
#
# The truth is the wire time: both ptp4l run on this machine's CLOCK_REALTIME,
# so what the grandmaster sends as its time is a reading of that clock, and
# the PTP time of the tool's fresh CLOCK_REALTIME reading is that reading.
# peer_check.py compares each row with it, within BOUND_NS (below) and
# the row's own bound (tests/testbed/bound_check.py).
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

tool=$1 mgmt=$2 out=$3
# Both ptp4l run on this machine's CLOCK_REALTIME, which so carries the
# grandmaster's PTP time: the system offset is measured against PTP time.
horvane() { "$tool" ptp4l --system-clock ptp "$@"; }

# shellcheck source=tests/testbed/ptp4l_netns.sh
. "$(dirname "$0")/../../testbed/ptp4l_netns.sh"
netns_begin horvane-ptp4l-test
BOUND_NS=100000
SYNC_BOUND_NS=250000000
# 16 Syncs a second; the slave takes the grandmaster role once it is gone.
ptp4l_pair hv -4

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
check() { python3 "$(dirname "$0")/peer_check.py" --bound-ns $BOUND_NS --sync-bound-ns $SYNC_BOUND_NS "$@"; }

echo "== grandmaster: currentUtcOffset 37, valid, PTP timescale; slave port UNCALIBRATED"
m "$tmp/gm.sock" set-gm currentUtcOffset=37 currentUtcOffsetValid=1 ptpTimescale=1 || fail "SET GRANDMASTER_SETTINGS_NP"
# With free_running the slave stays UNCALIBRATED until told that its
# synchronisation is certain.
wait_for 20 "the slave port to reach UNCALIBRATED" output_has "^UNCALIBRATED$" m "$tmp/sl.sock" port-state
# Past 10 s the tool says how to move it on (the SET this test sends next).
run uncalibrated 10.5
[ $rc = 0 ] || fail "horvane ptp4l exited with $rc"
check --csv "$out/uncalibrated.csv" --phase uncalibrated --utc-offset 37 --expect local || fail "uncalibrated rows"
grep -q 'port UNCALIBRATED' "$out/uncalibrated.csv" || fail "uncalibrated: the reason is not the port state"
grep -q "^hint: the port has been UNCALIBRATED since poll 1 .*'SET SYNCHRONIZATION_UNCERTAIN_NP 0'" "$out/uncalibrated.out" ||
    fail "uncalibrated: no hint of SET SYNCHRONIZATION_UNCERTAIN_NP 0"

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
        samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
source = (("domain", "0"), ("uds", sys.argv[2]))
def at(name, **extra):
    return samples[(name, tuple(sorted(dict(source, **extra).items())))]
assert at("horvane_ptp4l_mode", mode="currentDS") == 1, samples
assert abs(at("horvane_ptp4l_system_offset_seconds", timescale="ptp")) < 1e-4, samples
assert 0 < at("horvane_ptp4l_bound_seconds") < 1e-3, samples
assert at("horvane_ptp4l_polls_total", mode="currentDS") >= 3, samples
assert at("horvane_ptp4l_bad_data_total") == 0, samples
assert at("horvane_ptp4l_sessions_total") == 1, samples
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
"$tool" ptp4l --system-clock ptp --uds "$tmp/sl.sock" --rate 8 --duration 5 --csv "$out/fallback.csv" > "$out/fallback.out" 2>&1 &
horvane_pid=$!
pids+=("$horvane_pid")
sleep 1.5
ptp4l_stop gm
wait "$horvane_pid"
rc=$?
forget "$horvane_pid"
grep '^mode: ' "$out/fallback.out"
tail -n 2 "$out/fallback.out"
[ $rc = 0 ] || fail "horvane ptp4l exited with $rc"
check --csv "$out/fallback.csv" --phase fallback --utc-offset 37 --expect fallback || fail "fallback rows"

echo "PASS"

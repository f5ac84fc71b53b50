#!/usr/bin/env bash
# Captures the seed corpus of ManagementReplyFuzz from real ptp4l: a
# grandmaster and a slave in network namespaces of their own, joined by a
# veth pair, software time stamping over layer 2 and `free_running 1`, so
# that neither adjusts this machine's clock. Each phase asks both of them
# every GET the tool's client makes, and two requests answered with an
# error status (capture-ptp4l-replies), and keeps each reply as it came.
#
#   fuzz/capture-ptp4l-replies.sh CAPTURE_PROGRAM PTP4L_MGMT OUT_DIR
#
# CAPTURE_PROGRAM and PTP4L_MGMT are build/default/fuzz/capture-ptp4l-replies
# and build/default/tests/testbed/ptp4l-mgmt. Phases: slave port
# UNCALIBRATED; slave following the grandmaster (offset valid, PTP
# timescale); offset not valid; arbitrary timescale.
#
# Needs root, ptp4l and iproute2. Every process started here is ended by
# its id, the namespaces and the temporary directory are removed on every
# path, every wait is bounded.
set -u

capture=$1 mgmt=$2 out=$3

# shellcheck source=tests/testbed/ptp4l_netns.sh
. "$(dirname "$0")/../tests/testbed/ptp4l_netns.sh"
# Not a test: what this machine lacks is an error (exit 2), not a skip.
skip() { echo "$*" >&2; exit 2; }
netns_begin horvane-capture
ptp4l_pair hc -4

both() {
    "$capture" "$tmp/gm.sock" "$out" "gm-$1" || fail "no reply from the grandmaster in phase $1"
    "$capture" "$tmp/sl.sock" "$out" "slave-$1" || fail "no reply from the slave in phase $1"
}

mkdir -p "$out"
wait_for 10 "both management sockets" test -S "$tmp/gm.sock" -a -S "$tmp/sl.sock"
wait_for 10 "the grandmaster to answer" m "$tmp/gm.sock" port-state
both listening
m "$tmp/gm.sock" set-gm currentUtcOffset=37 currentUtcOffsetValid=1 ptpTimescale=1 || fail "SET GRANDMASTER_SETTINGS_NP"
wait_for 20 "the slave port to reach UNCALIBRATED" output_has "^UNCALIBRATED$" m "$tmp/sl.sock" port-state
both uncalibrated
m "$tmp/sl.sock" set-sync-uncertain 0 || fail "SET SYNCHRONIZATION_UNCERTAIN_NP"
wait_for 20 "the slave port to reach SLAVE" output_has "^SLAVE$" m "$tmp/sl.sock" port-state
wait_for 20 "the slave to report the UTC offset as valid" \
    output_has "current_utc_offset=37 current_utc_offset_valid=1 ptp_timescale=1" m "$tmp/sl.sock" time-properties
both slave
m "$tmp/gm.sock" set-gm currentUtcOffsetValid=0 || fail "SET GRANDMASTER_SETTINGS_NP"
wait_for 20 "the slave to report the UTC offset as not valid" \
    output_has "current_utc_offset_valid=0" m "$tmp/sl.sock" time-properties
both offset-invalid
m "$tmp/gm.sock" set-gm currentUtcOffsetValid=1 ptpTimescale=0 leap61=1 || fail "SET GRANDMASTER_SETTINGS_NP"
wait_for 20 "the slave to report an arbitrary timescale" output_has "ptp_timescale=0" m "$tmp/sl.sock" time-properties
both arb-timescale
echo "captured $(find "$out" -maxdepth 1 -type f -name '*-*' | wc -l) replies in $out"

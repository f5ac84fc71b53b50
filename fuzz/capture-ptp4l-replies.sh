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
# and build/default/tests/tool/ptp4l/ptp4l-mgmt. Phases: slave port
# UNCALIBRATED; slave following the grandmaster (offset valid, PTP
# timescale); offset not valid; arbitrary timescale.
#
# Needs root, ptp4l and iproute2. Every process started here is ended by
# its id, the namespaces and the temporary directory are removed on every
# path, every wait is bounded.
set -u

capture=$1 mgmt=$2 out=$3

[ "$(id -u)" = 0 ] || { echo "needs root to make network namespaces" >&2; exit 2; }
command -v ptp4l >/dev/null || { echo "ptp4l is not installed (Debian package linuxptp)" >&2; exit 2; }

suffix=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
ns_gm=hcgm-$suffix ns_sl=hcsl-$suffix
if_gm=hcg$suffix if_sl=hcs$suffix
tmp=$(mktemp -d "${TMPDIR:-/tmp}/horvane-capture.XXXXXX")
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

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

ip netns add "$ns_gm" || fail "cannot make network namespaces here"
ip netns add "$ns_sl" || fail "cannot make the second namespace"
ip link add "$if_gm" type veth peer name "$if_sl" || fail "cannot make the veth pair"
ip link set "$if_gm" netns "$ns_gm" && ip link set "$if_sl" netns "$ns_sl" || fail "cannot move the veth ends"
for pair in "$ns_gm $if_gm" "$ns_sl $if_sl"; do
    set -- $pair
    ip -n "$1" link set lo up && ip -n "$1" link set "$2" up || fail "cannot bring up $2 in $1"
done

common="free_running 1
logSyncInterval -4
logAnnounceInterval -2
announceReceiptTimeout 3"
printf '[global]\n%s\npriority1 100\nuds_address %s\n' "$common" "$tmp/gm.sock" > "$tmp/gm.cfg"
printf '[global]\n%s\npriority1 200\nuds_address %s\n' "$common" "$tmp/sl.sock" > "$tmp/sl.cfg"
ip netns exec "$ns_gm" ptp4l -f "$tmp/gm.cfg" -i "$if_gm" -S -2 -m > "$tmp/gm.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_sl" ptp4l -f "$tmp/sl.cfg" -i "$if_sl" -S -2 -m > "$tmp/sl.log" 2>&1 &
pids+=($!)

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

#!/usr/bin/env bash
# How close the tool's answers come to the truth, against the floor that the
# clocks and time stamps of the same run allow; one run of each, printed as
# ratios.
#
#   bench/accuracy.sh [--seconds S] [--tool HORVANE] [--library LIB] [--out DIR]
#
# live: `horvane live --duration S` (CLOCK_MONOTONIC_RAW against
#   CLOCK_REALTIME); its summary's error against its clock-read floor, the
#   same statistic of the same quantity: median and p99 of each, and each
#   error figure over its floor.
# ptp4l: `horvane ptp4l --duration S` beside two real ptp4l, a grandmaster
#   and a slave in network namespaces of their own (random names), joined
#   by a veth pair, software time stamping, free_running 1 (neither steers
#   this machine's clock). Both run on CLOCK_REALTIME, so the PTP time of
#   the tool's CLOCK_REALTIME reading is that reading itself (the wire
#   time): ptp_time_ns - local_time_ns of each currentDS row is ptpTime's
#   error. Against it the raw master_offset_ns of the same rows, the noise
#   of software time stamping that ptp4l reports; rms and maximum of each,
#   and the error's rms over master_offset's; then the tool's own summary
#   ratio (system_offset_rms_ns over master_offset_rms_ns, the spread about
#   the trend).
#
# Each result is one line starting "accuracy: live" or "accuracy: ptp4l";
# the ptp4l line says "skipped" (with why) without root, ptp4l or
# namespaces. Exit status 0 once both lines are printed, 1 on a failure.
# Every process started here is ended by its id, the namespaces and the
# temporary directory are removed on every path, every wait is bounded.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
tool=$here/build/default/tools/horvane
library=
out=
usage() { echo "usage: $0 [--seconds S] [--tool HORVANE] [--library LIB] [--out DIR]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --library) library=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) usage ;;
    esac
done
[ -x "$tool" ] || { echo "accuracy: no tool at $tool (build first: cmake --workflow --preset default)" >&2; exit 1; }
libopt=()
[ -n "$library" ] && libopt=(--library "$library")

# shellcheck source=tests/testbed/ptp4l_netns.sh
. "$here/tests/testbed/ptp4l_netns.sh"
netns_setup horvane-accuracy
[ -n "$out" ] || out=$tmp
mkdir -p "$out"

# key NAME LINE: the value of NAME=... in a summary line.
key() { sed -n "s/.*[ :]$1=\([^ ]*\).*/\1/p" <<<"$2"; }
# ratio A B: A / B with two decimals, "n/a" when either is no number or B is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'; }

# live
"$tool" live --duration "$seconds" "${libopt[@]}" > "$out/live.out" 2> "$out/live.err" ||
    { cat "$out/live.err" >&2; echo "accuracy: live failed" >&2; exit 1; }
s=$(grep '^summary: ' "$out/live.out")
[ -n "$s" ] || { echo "accuracy: live printed no summary" >&2; exit 1; }
em=$(key err_median_ns "$s") ep=$(key err_p99_ns "$s") fm=$(key floor_median_ns "$s") fp=$(key floor_p99_ns "$s")
echo "accuracy: live seconds=$seconds err_median_ns=$em floor_median_ns=$fm median_ratio=$(ratio "$em" "$fm")" \
    "err_p99_ns=$ep floor_p99_ns=$fp p99_ratio=$(ratio "$ep" "$fp") dropped=$(key dropped "$s") pair_max_ns=$(key pair_max_ns "$s")"

# ptp4l
skip() { echo "accuracy: ptp4l skipped: $*"; exit 0; }
fail() { echo "accuracy: ptp4l failed: $*" >&2; tail -n 5 "$tmp"/*.log >&2 2>/dev/null; exit 1; }
netns_require
command -v pmc >/dev/null || skip "pmc is not installed (Debian package linuxptp)"
# 16 Syncs a second (logSyncInterval -4); free_running: the slave does not steer.
ptp4l_pair hva -4

wait_for 10 "the slave's management socket" test -S "$tmp/sl.sock"
# With free_running the slave stays UNCALIBRATED until told that its
# synchronisation is certain.
wait_for 20 "the slave to hear the grandmaster" sh -c "pmc -u -b 0 -t 0 -s '$tmp/sl.sock' -i '$tmp/pmc.sock' 'GET PORT_DATA_SET' 2>/dev/null | grep -Eq 'portState +UNCALIBRATED|portState +SLAVE'"
wait_for 10 "SET SYNCHRONIZATION_UNCERTAIN_NP" sh -c "pmc -u -b 0 -t 0 -s '$tmp/sl.sock' -i '$tmp/pmc.sock' 'SET SYNCHRONIZATION_UNCERTAIN_NP 0' 2>/dev/null | grep -Eq 'uncertain +0'"
wait_for 20 "the slave port to reach SLAVE" sh -c "pmc -u -b 0 -t 0 -s '$tmp/sl.sock' -i '$tmp/pmc.sock' 'GET PORT_DATA_SET' 2>/dev/null | grep -Eq 'portState +SLAVE'"
# The first polls before a path delay is measured would be local-mode rows.
wait_for 20 "the slave to measure a path delay" sh -c "pmc -u -b 0 -t 0 -s '$tmp/sl.sock' -i '$tmp/pmc.sock' 'GET CURRENT_DATA_SET' 2>/dev/null | grep -Eq 'meanPathDelay +[1-9]'"

"$tool" ptp4l --uds "$tmp/sl.sock" --system-clock ptp --rate 2 --duration "$seconds" --csv "$out/ptp4l.csv" "${libopt[@]}" \
    > "$out/ptp4l.out" 2> "$out/ptp4l.err" || fail "horvane ptp4l exited with $? ($(tail -n 1 "$out/ptp4l.err"))"
s=$(grep '^summary: ' "$out/ptp4l.out")
awk -F, -v seconds="$seconds" -v summary_ratio="$(key system_master_rms_ratio "$s")" '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $col["mode"] != "currentDS" { next }
    {
        e = $col["ptp_time_ns"] - $col["local_time_ns"]; m = $col["master_offset_ns"]
        n++; se += e * e; sm += m * m
        if (e < 0) e = -e; if (m < 0) m = -m
        if (e > emax) emax = e; if (m > mmax) mmax = m
    }
    END {
        if (n == 0) { print "accuracy: ptp4l failed: no currentDS row" > "/dev/stderr"; exit 1 }
        er = sqrt(se / n); mr = sqrt(sm / n)
        printf "accuracy: ptp4l seconds=%s rows=%d ptp_err_rms_ns=%.0f ptp_err_max_ns=%.0f master_offset_rms_ns=%.0f master_offset_max_ns=%.0f rms_ratio=%s system_master_rms_ratio=%s\n",
            seconds, n, er, emax, mr, mmax, (mr > 0 ? sprintf("%.2f", er / mr) : "n/a"), (summary_ratio == "" ? "n/a" : summary_ratio)
    }' "$out/ptp4l.csv" || fail "the CSV has no usable rows"

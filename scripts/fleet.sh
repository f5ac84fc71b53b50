#!/usr/bin/env bash
# A simulated fleet: N hosts of tests/testbed/fleet-lib.sh (each a grandmaster and
# a slave ptp4l in network namespaces of their own, horvane ptp4l --metrics
# and a node exporter), one Prometheus scraping them all with the shipped
# rules at a quarter of their durations. Host 1 and the last host are the
# usual host, whose system clock keeps UTC while its grandmaster keeps PTP
# time (fleet_utc_host), measured against UTC; the others keep PTP time in
# CLOCK_REALTIME (both ptp4l share this machine's) and are measured against
# it. Host 1 must fire nothing over the whole run: the 37 s between its
# system clock and PTP time are not a fault. Once every host is in
# currentDS mode with no alert, five hosts are broken, each its own way:
#
#   grandmaster stopped     must fire HorvanePtp4lNotCurrent (may also
#                           HorvanePtp4lSyncTooOld)
#   slave ptp4l restarted   down for RESTART_GAP_S: must fire
#                           HorvanePtp4lPollsFailing (may also NotCurrent)
#   UTC offset changed      the grandmaster's currentUtcOffset 37 -> 38,
#                           which the slave reports while ptp4l keeps the
#                           correction it applies (linuxptp changes it only at
#                           a state decision): the tool's PTP time must stay
#                           right, so HorvanePtp4lSystemOffsetHigh must not
#                           fire and the last system offset lies within the
#                           last bound; it may fire HorvanePtp4lNotCurrent
#                           (the tool distrusts the data for a while)
#   horvane ptp4l stopped   must fire HorvanePtp4lMetricsStale
#   system clock 1 ms off   the last host's, 1 ms ahead of UTC: must fire
#                           HorvanePtp4lSystemOffsetHigh (may also NotCurrent:
#                           the step starts a new session), the system
#                           offset 1 ms within BOUND_NS
#
# and every other host must fire nothing, from the break to the end of the
# watch. Then the figures: hosts, scrape duration, each horvane ptp4l's CPU
# per poll and resident memory, Prometheus' samples per second.
#
#   scripts/fleet.sh [-n N] [--tool PATH] [--mgmt PATH] [--scrape-interval D]
#
# N defaults to 6 (at least 6: five broken, one sound); the tool and the
# management helper default to build/default's. Needs root, ptp4l,
# Prometheus and the node exporter; exit 77 (skipped) without them.
set -u
cd "$(dirname "$0")/.." || exit 2

n=6 fleet_tool=build/default/tools/horvane fleet_mgmt=build/default/tests/testbed/ptp4l-mgmt interval=1s
while [ $# -gt 0 ]; do
    case $1 in
    -n) n=$2; shift 2 ;;
    --tool) fleet_tool=$2; shift 2 ;;
    --mgmt) fleet_mgmt=$2; shift 2 ;;
    --scrape-interval) interval=$2; shift 2 ;;
    *) echo "usage: scripts/fleet.sh [-n N] [--tool PATH] [--mgmt PATH] [--scrape-interval D]" >&2; exit 2 ;;
    esac
done
[[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 6 ] || { echo "fleet: -n must be a whole number of at least 6" >&2; exit 2; }
fleet_tool=$(realpath "$fleet_tool") fleet_mgmt=$(realpath "$fleet_mgmt")
[ -x "$fleet_tool" ] && [ -x "$fleet_mgmt" ] || { echo "fleet: build the tool and ptp4l-mgmt first (cmake --workflow --preset default)" >&2; exit 2; }

# shellcheck source=tests/testbed/fleet-lib.sh
source tests/testbed/fleet-lib.sh
fleet_begin horvane-fleet
fail() {
    echo "FAIL: $*"
    local i
    for i in "${broken[@]}" 1; do fleet_show_logs "$i"; done
    exit 1
}

SCALE=0.25
# Down long enough that the polls of the restart's minute (the test copy's
# 75 s window) are over 1% unanswered: 2 s at 4 polls a second is 8 of at
# most 300.
RESTART_GAP_S=2
# After the breaks: the slowest alert is HorvanePtp4lMetricsStale, 15 s of
# window and 15 s of for:, plus a scrape and an evaluation; the watch goes
# on until WATCH_S so that a false alert has time to show.
WATCH_S=60
# As in ptp4l_peer_test.sh: time-stamp asymmetry and scheduling delay of
# software time stamping on a loaded machine.
BOUND_NS=100000

# Broken hosts spread over the fleet: gm stopped, slave restarted, UTC
# offset changed, tool stopped, and the last host's system clock put 1 ms
# off UTC. Host 1 and the last keep UTC.
h_gm=$((n / 5 + 1)) h_restart=$((2 * n / 5 + 1)) h_utc=$((3 * n / 5 + 1)) h_tool=$((4 * n / 5 + 1)) h_off=$n
[ "$h_tool" -lt "$h_off" ] || h_tool=$((h_off - 1))
broken=("$h_gm" "$h_restart" "$h_utc" "$h_tool" "$h_off")
h_sound_utc=1

# Memory in use on the machine (MemTotal - MemAvailable, KiB), before the fleet.
mem_used() { awk '/^MemTotal:/ {t = $2} /^MemAvailable:/ {a = $2} END {print t - a}' /proc/meminfo; }
mem_before=$(mem_used)
start=$(date +%s)
echo "== $n hosts"
hosts=$(seq 1 "$n")
for i in $hosts; do
    fleet_host_up "$i" || fail "cannot make host h$i"
done
for i in $hosts; do fleet_gm_set "$i" || fail "cannot set h$i's grandmaster"; done
for i in $hosts; do fleet_sl_certain "$i" || fail "cannot set h$i's slave"; done
for i in $hosts; do
    poll_until 60 "h$i's slave to follow its grandmaster" fleet_sl_ready "$i" || fail "h$i not synchronised"
done
echo "ptp4l pairs synchronised after $(($(date +%s) - start)) s"

mapfile -t ports < <(fleet_free_ports $((n + 1)))
fleet_utc_host $h_sound_utc || fail "cannot make h$h_sound_utc a host that keeps UTC"
fleet_utc_host "$h_off" || fail "cannot make h$h_off a host that keeps UTC"
for i in $hosts; do
    fleet_horvane_start "$i"
    fleet_exporter_start "$i" "${ports[$i]}"
done
rules=$fleet_tmp/rules.yml
/usr/bin/python3 tests/testbed/scale-rules.py $SCALE share/prometheus/horvane-ptp4l.rules.yml "$rules" ||
    fail "cannot scale the rules"
# shellcheck disable=SC2086 # one argument a host
fleet_prometheus_start "${ports[0]}" "$rules" "$interval" $hosts || fail "Prometheus did not start"
echo "Prometheus at $fleet_prom_url, scraping every $interval"

all_current() {
    [ "$(fleet_query 'count(horvane_ptp4l_mode{mode="currentDS"} == 1)' | awk '{print $2}')" = "$n" ] &&
        ! fleet_alerts | grep -q .
}
poll_until $((60 + n / 4)) "every host in currentDS mode with no alert" all_current ||
    { fleet_alerts; fail "the fleet is not sound before the breaks"; }
# No alert for a while: none is merely pending at the breaks.
sleep 5
fleet_alerts | grep . && fail "alerts before the breaks"
echo "every host in currentDS mode, no alert, $(($(date +%s) - start)) s after the start"

# The figures of the sound fleet, before anything breaks. CPU: each tool's
# time on a CPU (/proc/PID/schedstat, ns) over MEASURE_S, divided by its polls
# over the same span (the sum of polls_total in its file).
MEASURE_S=20
snapshot() {
    local i
    for i in $hosts; do
        echo "$i $(cut -d' ' -f1 "/proc/${fleet_horvane_pid[$i]}/schedstat")" \
            "$(awk '/^horvane_ptp4l_polls_total/ {s += $2} END {print s}' "$(fleet_dir "$i")/textfile/horvane.prom")" \
            "$(awk '/^VmRSS:/ {print $2}' "/proc/${fleet_horvane_pid[$i]}/status")"
    done
}
# fleet_cpu_ns: CPU time of every process the fleet started, ns.
fleet_cpu_ns() {
    local pid
    for pid in "${pids[@]}"; do cut -d' ' -f1 "/proc/$pid/schedstat" 2>/dev/null; done |
        awk '{s += $1} END {printf "%.0f\n", s}'
}
measure() {
    local before cpu_before
    before=$(snapshot)
    cpu_before=$(fleet_cpu_ns)
    sleep $MEASURE_S
    echo "the fleet's processes (ptp4l, horvane ptp4l, node exporters, Prometheus):" \
        "$(awk -v a="$cpu_before" -v b="$(fleet_cpu_ns)" -v s=$MEASURE_S 'BEGIN {printf "%.2f", (b - a) / s / 1e9}') cores"
    join <(echo "$before") <(snapshot) |
        awk '{cpu = ($5 - $2) / ($6 - $3) / 1e3; s += cpu; if (cpu > m) m = cpu; r += $7; if ($7 > rm) rm = $7}
        END {printf "horvane ptp4l: CPU per poll %.0f us mean, %.0f us max; RSS %.1f MiB mean, %.1f MiB max\n",
             s / NR, m, r / NR / 1024, rm / 1024}'
    fleet_query "avg(avg_over_time(scrape_duration_seconds{job=\"horvane\"}[${MEASURE_S}s]))" |
        awk '{printf "scrape duration: %.2f ms mean over the targets", $2 * 1e3}'
    fleet_query "max(max_over_time(scrape_duration_seconds{job=\"horvane\"}[${MEASURE_S}s]))" |
        awk '{printf ", %.2f ms max\n", $2 * 1e3}'
    fleet_query "sum(rate(prometheus_tsdb_head_samples_appended_total[${MEASURE_S}s]))" |
        awk '{printf "Prometheus: %.0f samples appended a second", $2}'
    fleet_query 'process_resident_memory_bytes{job="prometheus"}' | awk '{printf ", RSS %.0f MiB", $2 / 1048576}'
    fleet_query "rate(process_cpu_seconds_total{job=\"prometheus\"}[${MEASURE_S}s])" | awk '{printf ", %.2f cores\n", $2}'
    local i
    for i in $hosts; do awk '/^VmRSS:/ {print $2}' "/proc/${fleet_ne_pid[$i]}/status"; done |
        awk '{r += $1} END {printf "node exporters: RSS %.1f MiB mean\n", r / NR / 1024}'
    echo "machine memory in use: $(( ($(mem_used) - mem_before) / 1024 )) MiB more than before the fleet" \
        "(other users of the machine included)"
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (other users of the machine included)"
}
echo "== figures over ${MEASURE_S} s"
measure

echo "== breaks: h$h_gm grandmaster stopped, h$h_restart slave ptp4l restarted, h$h_utc UTC offset changed," \
    "h$h_tool horvane ptp4l stopped, h$h_off system clock 1 ms ahead of UTC"
local_polls() {
    fleet_query "sum(horvane_ptp4l_polls_total{host=\"h$h_utc\",mode!=\"currentDS\"})" | awk '{print $2}'
}
utc_before=$(local_polls)
end_pid "${fleet_gm_pid[$h_gm]}"
end_pid "${fleet_sl_pid[$h_restart]}"
m "$(fleet_dir "$h_utc")/gm.sock" set-gm currentUtcOffset=38 >/dev/null || fail "cannot change h$h_utc's UTC offset"
end_pid "${fleet_horvane_pid[$h_tool]}"
fleet_utc_error "$h_off" 1000000
broke=$(date +%s)
sleep $RESTART_GAP_S
fleet_sl_start "$h_restart"
fleet_sl_certain "$h_restart" || fail "cannot set h$h_restart's restarted slave"

declare -A required allowed seen
required[$h_gm]=HorvanePtp4lNotCurrent
allowed[$h_gm]="HorvanePtp4lNotCurrent HorvanePtp4lSyncTooOld"
required[$h_restart]=HorvanePtp4lPollsFailing
allowed[$h_restart]="HorvanePtp4lPollsFailing HorvanePtp4lNotCurrent"
required[$h_utc]=''
allowed[$h_utc]="HorvanePtp4lNotCurrent"
required[$h_tool]=HorvanePtp4lMetricsStale
allowed[$h_tool]="HorvanePtp4lMetricsStale"
required[$h_off]=HorvanePtp4lSystemOffsetHigh
allowed[$h_off]="HorvanePtp4lSystemOffsetHigh HorvanePtp4lNotCurrent"
wrong=()
while [ $(($(date +%s) - broke)) -lt $WATCH_S ]; do
    while read -r host name state; do
        [ "$state" = firing ] || continue
        i=${host#h}
        if [[ " ${allowed[$i]:-} " != *" $name "* ]]; then
            wrong+=("$host $name")
        elif [ -z "${seen[$i,$name]:-}" ]; then
            seen[$i,$name]=1
            echo "$host $name firing $(($(date +%s) - broke)) s after the breaks"
        fi
    done < <(fleet_alerts)
    sleep 1
done
[ ${#wrong[@]} = 0 ] || fail "wrong alerts: $(printf '%s\n' "${wrong[@]}" | sort -u | paste -sd ',')"
for i in "${broken[@]}"; do
    [ -z "${required[$i]}" ] || [ -n "${seen[$i,${required[$i]}]:-}" ] || fail "h$i: ${required[$i]} did not fire"
done
output_has "current_utc_offset=38" m "$(fleet_dir "$h_utc")/sl.sock" time-properties ||
    fail "h$h_utc's slave does not report the new UTC offset"
utc_after=$(local_polls)
echo "h$h_utc: $(echo "$utc_after - $utc_before" | bc) polls outside currentDS mode after the UTC offset change"
# Both ptp4l run on this machine's CLOCK_REALTIME, so the system offset is
# the tool's PTP time against the truth: on a current poll within its bound.
utc_offset=$(fleet_query "horvane_ptp4l_system_offset_seconds{host=\"h$h_utc\"}" | awk '{print $2}')
utc_bound=$(fleet_query "horvane_ptp4l_bound_seconds{host=\"h$h_utc\"}" | awk '{print $2}')
if [ -n "$utc_offset" ] && [ -n "$utc_bound" ]; then
    awk -v o="$utc_offset" -v b="$utc_bound" 'BEGIN { exit !((o < 0 ? -o : o) <= b) }' ||
        fail "h$h_utc: after the UTC offset change the system offset $utc_offset s is beyond the bound $utc_bound s"
    echo "h$h_utc: system offset $utc_offset s within the bound $utc_bound s after the UTC offset change"
fi
# The hosts that keep UTC: against UTC, the sound one within BOUND_NS of 0
# (the truth: the shared CLOCK_REALTIME, the relay's 37 s taken off), the
# one put off 1 ms within BOUND_NS of 1 ms.
for pair in "$h_sound_utc 0" "$h_off 0.001"; do
    read -r i expected <<<"$pair"
    offset=$(fleet_query "horvane_ptp4l_system_offset_seconds{host=\"h$i\",timescale=\"utc\"}" | awk '{print $2}')
    [ -n "$offset" ] && awk -v o="$offset" -v e="$expected" -v b=$BOUND_NS 'BEGIN { d = (o - e) * 1e9; exit !(d < b && -d < b) }' ||
        fail "h$i: the system offset against UTC reads '$offset' s, not $expected s within $BOUND_NS ns"
    echo "h$i (keeps UTC): system offset $offset s against UTC"
done
echo "PASS: $n hosts, exactly the five broken ones alerted, each with its alert ($(($(date +%s) - start)) s)"

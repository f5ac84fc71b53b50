#!/usr/bin/env bash
# `horvane ptp4l --metrics` read by a real node exporter and a real
# Prometheus: one host of tests/testbed/fleet-lib.sh (a grandmaster and a slave
# ptp4l in network namespaces of their own), the node exporter and
# Prometheus on loopback ports chosen here, scraping every second, with the
# shipped rules at a quarter of their durations. The host is the usual one:
# its system clock keeps UTC while its grandmaster keeps PTP time
# (fleet_utc_host), and the tool measures it against UTC, its default.
#
#   prometheus_e2e_test.sh HORVANE_TOOL PTP4L_MGMT
#
# 1. The file the tool wrote passes `promtool check metrics`.
# 2. What Prometheus stored is what the tool printed for the same poll (the
#    poll's number is the sum of polls_total over the modes): the system
#    offset to the nanosecond, the Sync age to the microsecond, the poll's
#    time to the millisecond; and the system offset (against UTC) and the
#    master offset (against PTP time, less the 37 s of the UTC offset) lie
#    within BOUND_NS of 0, since both ptp4l run on this machine's
#    CLOCK_REALTIME (the wire time is a reading of the clock the tool
#    compares with; ptp4l_peer_test.sh). No alert fires, the 37 s between
#    the system clock and PTP time least of all.
# 3. The grandmaster stopped: HorvanePtp4lNotCurrent fires, not before its
#    `for:` and within FIRE_BOUND_S of the stop; nothing but it and
#    HorvanePtp4lSyncTooOld fires.
# 4. The grandmaster back: the alert resolves within RESOLVE_BOUND_S.
# 5. The system clock 1 ms ahead of UTC (fleet_utc_error):
#    HorvanePtp4lSystemOffsetHigh fires within OFF_BOUND_S, with the UTC
#    offset, 37 s and valid, in its annotation; the offset it reads is 1 ms
#    within BOUND_NS.
#
# Exit 77 (skipped) without root, ptp4l, Prometheus, the node exporter or
# network namespaces.
set -u

fleet_tool=$1 fleet_mgmt=$2
fleet_log_sync=-4
fleet_rate=8
# shellcheck source=tests/testbed/fleet-lib.sh
source "$(dirname "$0")/../testbed/fleet-lib.sh"
fleet_begin horvane-prometheus-test
fail() {
    echo "FAIL: $*"
    fleet_show_logs 1
    [ -f "$fleet_tmp/prometheus.log" ] && { echo "--- prometheus.log (last lines)"; tail -n 8 "$fleet_tmp/prometheus.log"; }
    exit 1
}

# BOUND_NS: as in ptp4l_peer_test.sh, time-stamp asymmetry and scheduling
# delay of software time stamping on a loaded machine.
BOUND_NS=100000
# The test copy's for: of HorvanePtp4lNotCurrent (1 min / 4), plus the
# tool's freshness bound (4 Syncs of 62.5 ms) and one poll (125 ms), one
# scrape and one rule evaluation (1 s each): 17.4 s; 5 s more for a loaded
# machine.
SCALE=0.25
FOR_S=15
FIRE_BOUND_S=23
RESOLVE_BOUND_S=60
# The system clock put 1 ms off: a new session (the step) back in
# currentDS mode within about 5 s, then the alert's for: of 15 s, a scrape
# and an evaluation; 15 s more for a loaded machine.
OFF_BOUND_S=37

rules=$fleet_tmp/rules.yml
/usr/bin/python3 "$fleet_testbed/scale-rules.py" $SCALE \
    "$fleet_root/share/prometheus/horvane-ptp4l.rules.yml" "$rules" || fail "cannot scale the rules"
promtool check rules "$rules" >/dev/null || fail "promtool rejects the scaled rules"
grep -q "for: ${FOR_S}000ms" "$rules" || fail "the scaled rules do not hold for: ${FOR_S}000ms"

d=$(fleet_dir 1)
fleet_host_up 1 || fail "cannot make host h1"
fleet_gm_set 1 || fail "cannot set the grandmaster"
fleet_sl_certain 1 || fail "cannot set the slave"
poll_until 30 "the slave to follow the grandmaster" fleet_sl_ready 1 || fail "no synchronised slave"

read -r ne_port prom_port < <(fleet_free_ports 2 | paste -sd ' ')
fleet_utc_host 1 || fail "cannot make h1 a host that keeps UTC"
fleet_horvane_start 1
fleet_exporter_start 1 "$ne_port"
fleet_prometheus_start "$prom_port" "$rules" 1s 1 || fail "Prometheus did not start"
echo "== h1 scraped at 127.0.0.1:$ne_port by Prometheus at $fleet_prom_url"

in_current() { fleet_query 'horvane_ptp4l_mode{host="h1",mode="currentDS"} == 1' | grep -q .; }
poll_until 30 "Prometheus to see h1 in currentDS mode" in_current || fail "h1 never in currentDS mode"

echo "== promtool check metrics on the tool's file"
cp "$d/textfile/horvane.prom" "$fleet_tmp/check.prom"
promtool check metrics <"$fleet_tmp/check.prom" >"$fleet_tmp/check.out" 2>&1 ||
    { cat "$fleet_tmp/check.out" "$fleet_tmp/check.prom"; fail "promtool check metrics"; }
[ ! -s "$fleet_tmp/check.out" ] || { cat "$fleet_tmp/check.out"; fail "promtool check metrics found problems"; }
[ "$(fleet_query 'node_textfile_scrape_error{host="h1"}' | awk '{print $2}')" = 0 ] ||
    fail "the node exporter could not read the file"

echo "== what Prometheus stored is what the tool printed"
scraped() { fleet_query 'count_over_time(horvane_ptp4l_mode{host="h1",mode="currentDS"}[10s]) >= 8' | grep -q .; }
poll_until 20 "8 scrapes of h1 in 10 s" scraped || fail "Prometheus does not scrape h1 every second"
$fleet_api "$fleet_prom_url" samples '{host="h1",__name__=~"horvane_ptp4l_.*"}[10s]' >"$fleet_tmp/samples" ||
    fail "cannot read the stored samples"
/usr/bin/python3 - "$fleet_tmp/samples" "$d/horvane.out" $BOUND_NS <<'PY' || fail "stored values differ from the printed ones"
import re, sys
from datetime import datetime, timezone
samples, out, bound = open(sys.argv[1]).read().splitlines(), open(sys.argv[2]).read(), int(sys.argv[3])
# The tool's lines by poll number: their key=value fields.
lines = {}
for line in out.splitlines():
    m = re.match(r"poll=(\d+) (.*)", line)
    if m:
        lines[int(m.group(1))] = dict(re.findall(r"(\w+)=(\S+)", m.group(2)))
# Samples by scrape time stamp: {(name, mode label): value}.
scrapes = {}
for s in samples:
    labels, t, v = s.rsplit(" ", 2)
    name = labels.split("{", 1)[0]
    mode = re.search(r'\bmode="([^"]*)"', labels)
    scrapes.setdefault(t, {})[(name, mode.group(1) if mode else None)] = float(v)
checked = 0
for t, s in sorted(scrapes.items()):
    poll = int(sum(v for (n, _), v in s.items() if n == "horvane_ptp4l_polls_total"))
    line = lines.get(poll)
    assert line, "poll %d is not in the tool's output" % poll
    if s.get(("horvane_ptp4l_mode", "currentDS")) != 1:
        continue
    assert line["mode"] == "currentDS", (poll, line)
    system = s[("horvane_ptp4l_system_offset_seconds", None)]  # timescale="ptp": see fleet-lib.sh
    assert abs(system * 1e9 - int(line["system_offset_ns"])) < 0.5, (poll, system, line)
    assert abs(system) * 1e9 < bound, (poll, system, line)
    master = s[("horvane_ptp4l_master_offset_seconds", None)]
    assert abs(master + 37) * 1e9 < bound, (poll, master, line)
    age = s[("horvane_ptp4l_sync_age_seconds", None)]
    assert abs(age * 1e3 - float(line["sync_age_ms"])) < 0.0015, (poll, age, line)
    stamp = datetime.fromtimestamp(s[("horvane_ptp4l_last_poll_timestamp_seconds", None)], timezone.utc)
    printed = datetime.strptime(line["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    assert abs((stamp - printed).total_seconds()) < 0.0015, (poll, stamp, line["time"])
    checked += 1
assert checked >= 5, "only %d scrapes in currentDS mode" % checked
print("%d scrapes match the tool's lines for the same polls" % checked)
PY

firing() { fleet_alerts | grep -q "^h1 $1 firing$"; }
echo "== grandmaster stopped"
fleet_alerts | grep . && fail "alerts before the grandmaster stopped"
end_pid "${fleet_gm_pid[1]}"
stopped=$(date +%s.%N)
poll_until $FIRE_BOUND_S "HorvanePtp4lNotCurrent to fire" firing HorvanePtp4lNotCurrent ||
    { fleet_alerts; fail "no alert within $FIRE_BOUND_S s of the stop"; }
after=$(echo "$(date +%s.%N) - $stopped" | bc)
echo "HorvanePtp4lNotCurrent fired ${after} s after the stop (for: ${FOR_S} s, bound ${FIRE_BOUND_S} s)"
[ "$(echo "$after >= $FOR_S" | bc)" = 1 ] || fail "fired before its for: of $FOR_S s"
fleet_alerts | grep -v -E "^h1 (HorvanePtp4lNotCurrent|HorvanePtp4lSyncTooOld) " | grep . &&
    fail "other alerts fired"

echo "== grandmaster back"
fleet_gm_start 1
fleet_gm_set 1 || fail "cannot set the restarted grandmaster"
resolved() { ! fleet_alerts | grep -q "^h1 HorvanePtp4lNotCurrent "; }
poll_until $RESOLVE_BOUND_S "HorvanePtp4lNotCurrent to resolve" resolved ||
    { fleet_alerts; fail "the alert did not resolve within $RESOLVE_BOUND_S s"; }
echo "resolved $(echo "$(date +%s.%N) - $stopped" | bc) s after the stop"
fleet_alerts | grep . && fail "alerts left after the grandmaster came back"

echo "== the system clock 1 ms ahead of UTC"
fleet_utc_error 1 1000000
off=$(date +%s.%N)
poll_until $OFF_BOUND_S "HorvanePtp4lSystemOffsetHigh to fire" firing HorvanePtp4lSystemOffsetHigh ||
    { fleet_alerts; fail "no HorvanePtp4lSystemOffsetHigh within $OFF_BOUND_S s of the 1 ms"; }
echo "HorvanePtp4lSystemOffsetHigh fired $(echo "$(date +%s.%N) - $off" | bc) s after the clock went 1 ms off"
fleet_alerts | grep -v -E "^h1 (HorvanePtp4lSystemOffsetHigh|HorvanePtp4lNotCurrent) " | grep . &&
    fail "other alerts fired"
$fleet_api "$fleet_prom_url" annotations HorvanePtp4lSystemOffsetHigh >"$fleet_tmp/annotations" ||
    fail "cannot read the alert's annotations"
grep -qx "h1 utc_offset 37 s, valid" "$fleet_tmp/annotations" ||
    { cat "$fleet_tmp/annotations"; fail "the alert does not show the UTC offset and its validity"; }
grep -q "^h1 summary .*from UTC$" "$fleet_tmp/annotations" ||
    { cat "$fleet_tmp/annotations"; fail "the alert does not say the offset is from UTC"; }
system=$(fleet_query 'horvane_ptp4l_system_offset_seconds{host="h1",timescale="utc"}' | awk '{print $2}')
[ -n "$system" ] && awk -v s="$system" -v b=$BOUND_NS 'BEGIN { d = (s - 0.001) * 1e9; exit !(d < b && -d < b) }' ||
    fail "the system offset reads '$system' s, not 1 ms within $BOUND_NS ns"
echo "system offset $system s against UTC"
echo "PASS"

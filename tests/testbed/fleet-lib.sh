# shellcheck shell=bash disable=SC2034 # set here, read by the scripts that source this file
# Shell functions for a simulated fleet of PTP hosts, sourced by
# scripts/fleet.sh and tests/prometheus/prometheus_e2e_test.sh; it uses only
# what lies beside it in tests/testbed/.
#
# Host I is two network namespaces joined by a veth pair of their own, a
# grandmaster ptp4l in one and a slave ptp4l in the other (software time
# stamping, layer 2, `free_running 1`, so neither touches this machine's
# clock); `horvane ptp4l --metrics` beside the slave writes into the host's
# textfile directory, and a node exporter (its textfile collector only)
# serves that directory on a loopback port. One Prometheus on a loopback
# port scrapes every node exporter; each target carries the label
# host="hI". Each host has a veth pair of its own, not a port on one
# shared bridge: on one layer-2 segment every grandmaster would hear every
# other and the best master clock algorithm would elect one for them all.
#
# The caller sets, before sourcing:
#   fleet_tool  the horvane tool      fleet_mgmt  the ptp4l-mgmt helper
# and may set fleet_log_sync (logSyncInterval, default -3) and fleet_rate
# (horvane ptp4l --rate, default 4). The namespaces, the processes, the
# waits and the clean-up are those of ptp4l_netns.sh: after fleet_begin,
# fleet_tmp (its tmp) is a fresh directory, every process started here is
# ended by its id and every namespace made here is removed on every path
# out, every wait is bounded.

fleet_testbed=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fleet_root=$(cd "$fleet_testbed/../.." && pwd)
fleet_api="/usr/bin/python3 $fleet_testbed/prom-api.py"
fleet_log_sync=${fleet_log_sync:--3}
fleet_rate=${fleet_rate:-4}
mgmt=$fleet_mgmt
# shellcheck source=tests/testbed/ptp4l_netns.sh
source "$fleet_testbed/ptp4l_netns.sh"
declare -A fleet_gm_pid fleet_sl_pid fleet_horvane_pid fleet_ne_pid fleet_ne_port fleet_utc
fleet_prom_pid='' fleet_prom_url=''

# fleet_missing: names what this machine lacks for a fleet, empty if nothing.
fleet_missing() {
    [ "$(id -u)" = 0 ] || { echo "root (network namespaces)"; return; }
    local c
    for c in ptp4l ip prometheus prometheus-node-exporter promtool /usr/bin/python3; do
        command -v "$c" >/dev/null || { echo "$c"; return; }
    done
}

# fleet_begin PREFIX: the suffix, fleet_tmp and the traps that clean up
# (netns_setup), then exit 77 (skipped, with the reason) where this machine
# lacks something a fleet needs.
fleet_begin() {
    netns_setup "$1"
    fleet_tmp=$tmp
    local missing
    missing=$(fleet_missing)
    [ -z "$missing" ] || skip "needs $missing"
    ip netns add "hvf$suffix-probe" 2>/dev/null || skip "cannot make network namespaces here"
    ip netns del "hvf$suffix-probe"
}

# fleet_free_ports N: N distinct free TCP ports on 127.0.0.1, one a line
# (all held open together while they are chosen).
fleet_free_ports() {
    /usr/bin/python3 - "$1" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print("\n".join(str(s.getsockname()[1]) for s in held))
PY
}

fleet_dir() { echo "$fleet_tmp/h$1"; }

# fleet_host_up I: the namespaces, the veth pair and the configuration of
# host I; then both ptp4l. The grandmaster wins on priority1; the slave is
# not slave-only, so that it takes the grandmaster role itself (gmPresent
# false) once the grandmaster is gone.
fleet_host_up() {
    local i=$1 d
    d=$(fleet_dir "$i")
    local ns_gm=hvf$suffix-g$i ns_sl=hvf$suffix-s$i if_gm=hfg$suffix$i if_sl=hfs$suffix$i
    mkdir -p "$d/textfile" || return 1
    netns_add "$ns_gm"
    netns_add "$ns_sl"
    netns_veth "$ns_gm" "$if_gm" "$ns_sl" "$if_sl"
    ptp4l_pair_configs "$d" "$fleet_log_sync"
    echo "$ns_gm $if_gm $ns_sl $if_sl" >"$d/names"
    fleet_gm_start "$i" && fleet_sl_start "$i"
}

# fleet_gm_start I / fleet_sl_start I: (re)start one of host I's ptp4l.
fleet_gm_start() { fleet_ptp4l_start "$1" gm 1 2; }
fleet_sl_start() { fleet_ptp4l_start "$1" sl 3 4; }
# fleet_ptp4l_start I ROLE NS_FIELD IF_FIELD: ROLE's ptp4l of host I in the
# namespace and on the interface that fields NS_FIELD and IF_FIELD of the
# host's names file give; its id in fleet_gm_pid or fleet_sl_pid.
fleet_ptp4l_start() {
    local d names
    d=$(fleet_dir "$1")
    read -r -a names <"$d/names"
    ptp4l_start "h$1/$2" "${names[$3 - 1]}" "${names[$4 - 1]}" "$d/$2.cfg"
    if [ "$2" = gm ]; then fleet_gm_pid[$1]=${ptp4l_pid[h$1/$2]}; else fleet_sl_pid[$1]=${ptp4l_pid[h$1/$2]}; fi
}

# fleet_gm_set I: the grandmaster on the PTP timescale, currentUtcOffset 37
# valid, once its socket answers.
fleet_gm_set() {
    local d
    d=$(fleet_dir "$1")
    poll_until 10 "h$1's grandmaster to answer" m "$d/gm.sock" port-state || return 1
    m "$d/gm.sock" set-gm currentUtcOffset=37 currentUtcOffsetValid=1 ptpTimescale=1 >/dev/null
}

# fleet_sl_certain I: with free_running the slave stays UNCALIBRATED until
# told that its synchronisation is certain.
fleet_sl_certain() {
    local d
    d=$(fleet_dir "$1")
    poll_until 10 "h$1's slave to answer" m "$d/sl.sock" port-state || return 1
    m "$d/sl.sock" set-sync-uncertain 0 >/dev/null
}

# fleet_sl_ready I: the slave in SLAVE, following a Sync with an offset it
# has computed (master_offset not 0), with the UTC offset valid on the PTP
# timescale. (Between its first path delay and its first offset ptp4l
# reports a master_offset of 0; the tool is not started into that.)
fleet_sl_ready() {
    local d
    d=$(fleet_dir "$1")
    output_has "^SLAVE$" m "$d/sl.sock" port-state &&
        output_has "gm_present=1 ingress_time=[1-9][0-9]* master_offset=-\{0,1\}[1-9]" \
            m "$d/sl.sock" time-status &&
        output_has "current_utc_offset_valid=1 ptp_timescale=1" m "$d/sl.sock" time-properties
}

# fleet_utc_host I: host I made one whose system clock keeps UTC while its
# grandmaster keeps PTP time, the usual host (ptp4l -S or phc2sys -w), in
# step with UTC: utc-host.py between the tool and the slave reports what
# that slave's ptp4l would (see there); fleet_utc_error sets how far the
# system clock is from UTC. Before fleet_horvane_start.
fleet_utc_host() {
    local d
    d=$(fleet_dir "$1")
    : >"$d/utc-error-ns"
    /usr/bin/python3 "$fleet_root/tests/testbed/utc-host.py" "$d/utc.sock" "$d/sl.sock" "$d/utc-error-ns" \
        >"$d/utc-host.log" 2>&1 &
    pids+=("$!")
    fleet_utc[$1]=1
    poll_until 10 "h$1's UTC host relay" test -S "$d/utc.sock"
}
# fleet_utc_error I NS: host I's system clock NS ns ahead of UTC from now on.
fleet_utc_error() { echo "$2" >"$(fleet_dir "$1")/utc-error-ns"; }

# fleet_horvane_start I [OPTIONS]: horvane ptp4l beside host I's slave.
fleet_horvane_start() {
    local i=$1 d
    shift
    d=$(fleet_dir "$i")
    # Both ptp4l share this machine's CLOCK_REALTIME, which carries the
    # grandmaster's PTP time: the system offset is measured against it;
    # a UTC host's (fleet_utc_host) against UTC, the default.
    local source=(--uds "$d/sl.sock" --system-clock ptp)
    [ -z "${fleet_utc[$i]:-}" ] || source=(--uds "$d/utc.sock")
    "$fleet_tool" ptp4l "${source[@]}" --rate "$fleet_rate" --metrics "$d/textfile/horvane.prom" "$@" \
        >"$d/horvane.out" 2>&1 &
    fleet_horvane_pid[$i]=$!
    pids+=("$!")
}

# fleet_exporter_start I PORT: a node exporter serving host I's textfile
# directory, nothing else, on 127.0.0.1:PORT.
fleet_exporter_start() {
    local d
    d=$(fleet_dir "$1")
    prometheus-node-exporter --web.listen-address="127.0.0.1:$2" --collector.disable-defaults \
        --collector.textfile --collector.textfile.directory="$d/textfile" --web.disable-exporter-metrics \
        >"$d/node-exporter.log" 2>&1 &
    fleet_ne_pid[$1]=$!
    fleet_ne_port[$1]=$2
    pids+=("$!")
}

# fleet_prometheus_start PORT RULES SCRAPE_INTERVAL HOST...: one Prometheus
# on 127.0.0.1:PORT scraping the named hosts' exporters (job "horvane") and
# itself (job "prometheus"), evaluating RULES at the scrape interval.
fleet_prometheus_start() {
    local port=$1 rules=$2 interval=$3 i
    shift 3
    local cfg=$fleet_tmp/prometheus.yml
    {
        printf 'global:\n  scrape_interval: %s\n  evaluation_interval: %s\n' "$interval" "$interval"
        printf 'rule_files:\n  - %s\n' "$rules"
        printf 'scrape_configs:\n  - job_name: prometheus\n    static_configs:\n      - targets: ["127.0.0.1:%s"]\n' "$port"
        printf '  - job_name: horvane\n    static_configs:\n'
        for i in "$@"; do
            printf '      - targets: ["127.0.0.1:%s"]\n        labels: {host: h%s}\n' "${fleet_ne_port[$i]}" "$i"
        done
    } >"$cfg"
    prometheus --config.file="$cfg" --storage.tsdb.path="$fleet_tmp/tsdb" --web.listen-address="127.0.0.1:$port" \
        >"$fleet_tmp/prometheus.log" 2>&1 &
    fleet_prom_pid=$!
    pids+=("$!")
    fleet_prom_url=http://127.0.0.1:$port
    poll_until 30 "Prometheus to be ready" $fleet_api "$fleet_prom_url" ready
}

# fleet_query EXPR: the expression's result, one series a line.
fleet_query() { $fleet_api "$fleet_prom_url" query "$1"; }
# fleet_alerts: the alerts, one "HOST ALERTNAME STATE" a line.
fleet_alerts() { $fleet_api "$fleet_prom_url" alerts; }

# fleet_show_logs I: the last lines of host I's logs, for a failure.
fleet_show_logs() {
    local d f
    d=$(fleet_dir "$1")
    for f in gm.log sl.log horvane.out node-exporter.log utc-host.log; do
        [ -f "$d/$f" ] && { echo "--- h$1 $f (last lines)"; tail -n 8 "$d/$f"; }
    done
}

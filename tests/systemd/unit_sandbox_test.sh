#!/usr/bin/env bash
# The command of the systemd unit, run under the unit's restrictions where
# systemd cannot run: bubblewrap stands in for the service manager.
#
#   unit_sandbox_test.sh HORVANE_TOOL PTP4L_MGMT UNIT
#
# UNIT is the unit as written for the build tree. Its ExecStart= line, with
# the unit's Environment= defaults and what an environment file would set
# (the socket of a test-bed slave ptp4l, the metrics directory, --duration),
# runs in a sandbox made as the unit asks:
#   ProtectSystem=strict, ProtectHome   / read-only, /home and /root empty
#   ReadWritePaths=                     the metrics directory writable
#   RuntimeDirectory=, TMPDIR           the client's socket's folder, at the
#                                       same path for ptp4l; the folder of
#                                       the published segment (--publish)
#   PrivateTmp                          a /tmp of its own
#   PrivateNetwork, PrivateIPC, PID     namespaces of its own (bwrap --unshare-*)
#   CapabilityBoundingSet= (empty)      every capability dropped
#   PrivateDevices-like /dev            only the pseudo devices
#   SystemCallFilter=, ...ErrorNumber=,
#   RestrictAddressFamilies=            the same seccomp filter
#                                       (seccomp-filter.py)
# The test-bed socket's folder is bound read-only, as /var/run is under
# ProtectSystem=strict. Not stood in for: the device cgroup
# (DeviceAllow=char-ptp r: this run uses CLOCK_REALTIME), PrivateUsers=,
# ProtectProc= and the Protect*= of kernel tunables, modules, logs and
# cgroups.
# 1. The sandbox restricts: a file under / cannot be written, an Internet
#    socket cannot be made, no capability is left.
# 2. The command reaches ptp4l, writes its metrics file, in currentDS mode,
#    publishes its clock segment, and in journal mode prints no line per
#    poll; exit 0.
#
# Exit 77 (skipped) without root, ptp4l, bwrap, the Python bindings of
# libseccomp, systemd-analyze or network namespaces.
set -u

fleet_tool=$1 fleet_mgmt=$2 unit=$3
fleet_log_sync=-3
# shellcheck source=tests/testbed/fleet-lib.sh
source "$(dirname "$0")/../testbed/fleet-lib.sh"
fleet_begin horvane-unit-sandbox
command -v bwrap >/dev/null || skip "needs bwrap (Debian package bubblewrap)"
command -v systemd-analyze >/dev/null || skip "needs systemd-analyze (Debian package systemd)"
/usr/bin/python3 -c 'import seccomp' 2>/dev/null || skip "needs python3-seccomp"
fail() {
    echo "FAIL: $*"
    fleet_show_logs 1
    for f in sandbox.out sandbox.err probe.out; do
        [ -f "$fleet_tmp/$f" ] && { echo "--- $f (last lines)"; tail -n 12 "$fleet_tmp/$f"; }
    done
    exit 1
}

d=$(fleet_dir 1)
fleet_host_up 1 || fail "cannot make host h1"
fleet_gm_set 1 || fail "cannot set the grandmaster"
fleet_sl_certain 1 || fail "cannot set the slave"
poll_until 30 "the slave to follow the grandmaster" fleet_sl_ready 1 || fail "no synchronised slave"

/usr/bin/python3 "$(dirname "$0")/seccomp-filter.py" "$unit" "$fleet_tmp/filter.bpf" || fail "cannot make the filter"

# The instance, and the environment an operator's file would give.
instance=eth9
declare -A env
while IFS='=' read -r name value; do env[$name]=$value; done < <(sed -n 's/^Environment=//p' "$unit")
env[HORVANE_PTP4L_UDS]=$d/sl.sock
env[HORVANE_PTP4L_METRICS_DIR]=$d/textfile
env[HORVANE_PTP4L_SYSTEM_CLOCK]=ptp # the test bed's CLOCK_REALTIME carries PTP time
env[HORVANE_PTP4L_OPTIONS]="--duration 6 --rate 4 --publish $fleet_tmp/run/horvane/clock"
line=$(sed -n 's/^ExecStart=//p' "$unit")
line=${line//%i/$instance}
# RuntimeDirectory=: %t is /run for systemd; here a folder of the test's,
# seen at the same path inside and outside the sandbox, as /run is.
runtime=$fleet_tmp/run
mkdir -p "$runtime/horvane-ptp4l/$instance" "$runtime/horvane" || fail "cannot make the runtime directories"
env[TMPDIR]=${env[TMPDIR]//%t/$runtime}
env[TMPDIR]=${env[TMPDIR]//%i/$instance}
for name in "${!env[@]}"; do
    line=${line//\$\{$name\}/${env[$name]}}
    line=${line//\$$name/${env[$name]}}
done
read -r -a command <<<"$line"
echo "== the unit's command: ${command[*]}"

sandbox() {
    bwrap --ro-bind / / --tmpfs /tmp --tmpfs /home --tmpfs /root --ro-bind "$d" "$d" --bind "$d/textfile" "$d/textfile" \
        --bind "$runtime/horvane-ptp4l/$instance" "$runtime/horvane-ptp4l/$instance" --bind "$runtime/horvane" "$runtime/horvane" \
        --setenv TMPDIR "${env[TMPDIR]}" \
        --dev /dev --proc /proc --unshare-net --unshare-ipc --unshare-pid --unshare-uts --cap-drop ALL \
        --new-session --die-with-parent --seccomp 3 "$@" 3<"$fleet_tmp/filter.bpf"
}

echo "== the sandbox restricts"
sandbox bash -c 'touch /usr/horvane-probe 2>/dev/null && echo "wrote under /";
    (exec 4<>/dev/tcp/127.0.0.1/9) 2>/dev/null && echo "made an Internet socket";
    grep "^CapEff:" /proc/self/status' >"$fleet_tmp/probe.out" 2>&1
grep -q "wrote under /\|made an Internet socket" "$fleet_tmp/probe.out" && fail "the sandbox does not restrict"
grep -q "^CapEff:[[:space:]]*0000000000000000$" "$fleet_tmp/probe.out" || fail "capabilities are left"
[ ! -e /usr/horvane-probe ] || { rm -f /usr/horvane-probe; fail "wrote under /"; }

echo "== the command under the unit's restrictions"
sandbox "${command[@]}" >"$fleet_tmp/sandbox.out" 2>"$fleet_tmp/sandbox.err"
rc=$?
[ "$rc" = 0 ] || fail "the command exited with $rc"
prom=$d/textfile/horvane-ptp4l-$instance.prom
[ -f "$prom" ] || fail "no metrics file $prom"
grep -q '^horvane_ptp4l_mode{.*mode="currentDS"} 1$' "$prom" || { cat "$prom"; fail "not in currentDS mode"; }
# The grandmaster's clock quality from PARENT_DATA_SET: ptp4l's default
# clockClass, 248, which the test bed leaves as it is.
grep -q '^horvane_ptp4l_grandmaster_clock_class{.*} 248$' "$prom" || { cat "$prom"; fail "no clockClass 248"; }
grep -q '^poll=' "$fleet_tmp/sandbox.out" && fail "--journal printed a line per poll"
[ -s "$runtime/horvane/clock" ] || fail "no clock segment published"
"$fleet_tool" now --publish "$runtime/horvane/clock" >"$fleet_tmp/now.out" 2>&1
echo "horvane now: $(head -n 1 "$fleet_tmp/now.out")"
grep -q '^summary: .* current_ds=[1-9]' "$fleet_tmp/sandbox.out" || fail "no summary with currentDS polls"
[ ! -s "$fleet_tmp/sandbox.err" ] || { cat "$fleet_tmp/sandbox.err"; echo "(standard error above)"; }
tail -n 1 "$fleet_tmp/sandbox.out"
echo "PASS"

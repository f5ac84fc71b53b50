#!/usr/bin/env bash
# Checks the systemd unit of horvane ptp4l (the template in share/systemd/)
# as written for one tree, offline: systemd need not run here (a container
# without systemd as PID 1 will do).
#
#   scripts/check-systemd-unit.sh UNIT [MANPATH]
#
# UNIT is the unit as written for a tree (the install's or the build's): its
# ExecStart= names a tool that exists. MANPATH, where given, is where its
# manual page is, so that Documentation=man:horvane(1) is checked too.
#   1. systemd-analyze verify: no error (a unit that systemd would refuse or
#      half-load, a command that is not there, a dependency that does not
#      exist: ptp4l@.service comes with linuxptp).
#   2. systemd-analyze security --offline=yes: the exposure level 2.0 or
#      lower ("OK" or "SAFE"; a bare service rates 9.6, "UNSAFE").
# Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: scripts/check-systemd-unit.sh UNIT [MANPATH]" >&2; exit 2; }
unit=$1 manpath=${2:-}
command -v systemd-analyze >/dev/null || { echo "SKIPPED: systemd-analyze is not installed (Debian package systemd)"; exit 77; }
[ -f "$unit" ] || { echo "check-systemd-unit: no unit $unit" >&2; exit 2; }
fail() {
    echo "check-systemd-unit: $*" >&2
    exit 1
}
# The highest exposure level allowed, times ten (systemd-analyze's scale).
THRESHOLD=20

echo "== systemd-analyze verify $unit"
man=(--man=no)
[ -z "$manpath" ] || man=(--man=yes)
# verify exits 0 with warnings it can live with; anything it prints is
# shown, and an error fails.
MANPATH=$manpath systemd-analyze verify "${man[@]}" "$unit" || fail "systemd-analyze verify rejects $unit"

echo "== systemd-analyze security --offline=yes $unit"
report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
level=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")
[ -n "$level" ] || { echo "$report"; fail "no exposure level in the report"; }
echo "exposure level $level (at most $(awk -v t=$THRESHOLD 'BEGIN {printf "%.1f", t / 10}'))"
systemd-analyze security --offline=yes --threshold=$THRESHOLD "$unit" >/dev/null ||
    { grep '✗' <<<"$report" || true; fail "exposure level $level is above $((THRESHOLD / 10)).$((THRESHOLD % 10))"; }
echo "PASS"

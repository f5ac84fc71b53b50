#!/usr/bin/env bash
# `horvane ptp4l` against a socket path where no ptp4l listens: exit 2 and an
# error that names the path, and no client socket left behind.
set -u
tool=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/horvane-ptp4l-unreachable.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp
path="$tmp/no-ptp4l-here"
"$tool" ptp4l --uds "$path" --duration 1 > "$tmp/out" 2>&1
rc=$?
cat "$tmp/out"
[ $rc = 2 ] || { echo "FAIL: exit $rc, expected 2"; exit 1; }
grep -q "cannot reach ptp4l at $path" "$tmp/out" || { echo "FAIL: the error does not name $path"; exit 1; }
left=$(find "$tmp" -name 'horvane-pmc.*')
[ -z "$left" ] || { echo "FAIL: left behind: $left"; exit 1; }
echo PASS

#!/usr/bin/env bash
# promtool over the shipped rules:
#   promtool_test.sh check RULES        promtool check rules
#   promtool_test.sh test TESTS         promtool test rules (the unit tests)
#   promtool_test.sh scaled RULES       the test copy that scale-rules.py
#                                       writes is valid, and differs from
#                                       RULES only in its durations
# Exit 77 (skipped) without promtool.
set -euo pipefail
command -v promtool >/dev/null || { echo "SKIPPED: promtool is not installed (Debian package prometheus)"; exit 77; }
case $1 in
check) promtool check rules "$2" ;;
test) promtool test rules "$2" ;;
scaled)
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    /usr/bin/python3 "$(dirname "$0")/../testbed/scale-rules.py" 0.1 "$2" "$tmp/rules.yml"
    promtool check rules "$tmp/rules.yml"
    # 1m is 6000ms, 30s 3000ms, 5m 30000ms, 1d 8640000ms; nothing else changes.
    sed -E 's/\b(for: )1m$/\16000ms/; s/\b(for: )30s$/\13000ms/; s/\b(for: )5m$/\130000ms/; s/\[5m\]/[30000ms]/g; s/\[1m\]/[6000ms]/g; s/\[1d\]/[8640000ms]/g' "$2" |
        diff -u - "$tmp/rules.yml"
    ;;
*) echo "usage: promtool_test.sh check|test|scaled FILE" >&2; exit 2 ;;
esac

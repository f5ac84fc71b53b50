#!/usr/bin/env bash
# Instructions per call of the benchmark cases, counted by callgrind: exactly
# reproducible for one binary and its fixed inputs, unlike wall-clock times
# on a shared machine.
#
# Each case runs twice, N and 2N calls; the difference of the two totals
# divided by N cancels start-up and set-up cost, leaving the instructions of
# one step of the benchmark loop (the call itself plus the loop's few
# instructions of input load, index wrap and result store).
#
#     bash bench/callgrind.sh [CASE ...]
#
# Environment: DRIVER, the driver program (default: the bench preset's,
# build/bench/bench/horvane-callgrind-driver); N, calls in the shorter run
# (default 100000).
set -euo pipefail
cd "$(dirname "$0")/.."

driver=${DRIVER:-build/bench/bench/horvane-callgrind-driver}
n=${N:-100000}
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  cases=(Product_Double Product_Float128 Product_Exact PtpTime_Local)
fi
if [ ! -x "$driver" ]; then
  echo "no driver at $driver: build it with 'cmake --preset bench && cmake --build --preset bench'" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Total instructions of one run: the "summary:" line of the output file.
instructions() {
  local file="$out/$1.$2"
  valgrind --tool=callgrind --callgrind-out-file="$file" "$driver" "$1" "$2" >/dev/null 2>"$file.log" || {
    cat "$file.log" >&2
    exit 1
  }
  awk '/^summary:/ { print $2 }' "$file"
}

printf '%-24s %s\n' case "instructions per call"
for c in "${cases[@]}"; do
  once=$(instructions "$c" "$n")
  twice=$(instructions "$c" $((2 * n)))
  awk -v c="$c" -v a="$once" -v b="$twice" -v n="$n" 'BEGIN { printf "%-24s %.1f\n", c, (b - a) / n }'
done

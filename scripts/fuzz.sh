#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz preset, all at once, each for a
# fixed time, and prints one line per target with its executions (from
# libFuzzer's final stats).
#
#     scripts/fuzz.sh [-t SECONDS] [-b BUILD_DIR] [TARGET...]
#
# Defaults: 60 s, build/fuzz, every target that has a corpus directory in
# fuzz/corpus/. Each target starts from its corpus (read only) and writes
# what it finds to BUILD_DIR/fuzz-work/TARGET; a crash leaves its input in
# BUILD_DIR/fuzz-artifacts/TARGET/ and makes the script exit 1 after every
# target has finished. Build first: cmake --workflow --preset fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
build=build/fuzz
while getopts "t:b:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-b BUILD_DIR] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

pids=()
for t in "${targets[@]}"; do
  bin=$build/fuzz/$t
  if [ ! -x "$bin" ]; then
    echo "fuzz $t: no program $bin (build the fuzz preset first)" >&2
    exit 2
  fi
  mkdir -p "$build/fuzz-work/$t" "$build/fuzz-artifacts/$t"
  # Traces stay off unless the target switches them on; -timeout catches a
  # hang (no input should take more than a fraction of a second).
  KEL_TRACE= "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$t/" "$build/fuzz-work/$t" "fuzz/corpus/$t" \
    >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log=$build/fuzz-$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$build/fuzz-artifacts/$t" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "fuzz $t: FAILED (exit $status) after ${execs:-?} executions; inputs in $build/fuzz-artifacts/$t/, log $log"
    grep -m5 -E "ERROR|differs|grew|outlive|runtime error|want" "$log" || tail -20 "$log"
  else
    echo "fuzz $t: ${execs:-?} executions in ${seconds} s, no crash"
  fi
done
exit $failed

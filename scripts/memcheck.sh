#!/usr/bin/env bash
# Valgrind memcheck over a build's test programs: every GoogleTest program
# (tests/**/*Test, death tests left out: valgrind does not follow their
# forks usefully), every fuzz target replaying its corpus (fuzz/*Fuzz), the
# soak driver over a short run, and the horvane tool's simulate and replay. Any memcheck error, any byte definitely
# or indirectly lost, or a failing program fails the run. Prints one line
# per program and a summary line.
#
#     scripts/memcheck.sh [-b BUILD_DIR] [-j JOBS]
#
# Defaults: build/default (build it first: cmake --workflow --preset
# default), as many jobs as cores, at most 6. Logs: BUILD_DIR/memcheck/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
while getopts "b:j:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-j JOBS]" >&2; exit 2 ;;
  esac
done

command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 2; }
logs=$build/memcheck
rm -rf "$logs"
mkdir -p "$logs"

# Left out besides the death tests: tests whose forked child ends on purpose
# (exit() or a signal) with objects alive. Memcheck, which follows a fork,
# reports those as lost in the child and changes its exit status, which the
# parent then takes for a failure.
forkExits=Ptp4lClientTest.ExitWithAClientOpenRemovesItsFiles
forkExits+=:Ptp4lClientTest.SigtermWhileWaitingEndsTheRequestAndRemovesTheFiles
forkExits+=:Ptp4lRun.SigtermEndsTheRunWithItsSummary
# Their children leave sinks and objects of an unloaded plugin behind on
# purpose.
forkExits+=:UnloadLeavesNothingTest.SinksLeftInstalledAreNotCalledAfterTheUnload
forkExits+=:UnloadLeavesNothingTest.ObjectsLeftAliveAreNamedAndTheRuntimeGoesAnyway

# One line per program: a name, then the command.
list=$logs/programs
: >"$list"
while IFS= read -r bin; do
  echo "$(basename "$bin") $bin --gtest_filter=-*DeathTest*:$forkExits" >>"$list"
done < <(find "$build/tests" -type f -perm -u+x -name '*Test' | sort)
while IFS= read -r bin; do
  name=$(basename "$bin")
  [ -d "fuzz/corpus/$name" ] && echo "$name $bin fuzz/corpus/$name" >>"$list"
done < <(find "$build/fuzz" -maxdepth 1 -type f -perm -u+x -name '*Fuzz' 2>/dev/null | sort)
# The soak's memory check means nothing under valgrind, which keeps its own.
while IFS= read -r bin; do
  echo "$(basename "$bin") $bin --samples 20000 --rss-limit-kib 0" >>"$list"
done < <(find "$build/tests" -type f -perm -u+x -name '*Soak' | sort)
# The tool: a simulation with steps, a reset, a master and a UTC offset, and
# a replay of the sample file.
tool=$build/tools/horvane
if [ -x "$tool" ]; then
  echo "horvane-simulate $tool simulate --duration 60 --rate 100 --drift-ppm 50 --jitter-ns 100 --step 3600@20 --step -3600@40 --reset-at 30 --master-offset-ns 37000000000 --utc-offset 37" >>"$list"
  echo "horvane-replay $tool replay tools/samples/basic.csv" >>"$list"
fi
if [ ! -s "$list" ]; then
  echo "memcheck: no test programs under $build (build it first)" >&2
  exit 2
fi

run_one() {
  local logs=$1 name=$2
  shift 2
  local status=0
  # nouserintercepts: a test program's own operator new (NoAllocTest counts
  # allocations with one) stays in place; memcheck still sees the malloc
  # and free beneath it.
  KEL_TRACE= valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --soname-synonyms=somalloc=nouserintercepts \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --num-callers=30 --log-file="$logs/$name.valgrind" "$@" >"$logs/$name.out" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
}
export -f run_one
# shellcheck disable=SC2016
xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$@"' "$logs" <"$list"

programs=0 errors=0 definite=0 indirect=0 failed=0
bytes() { sed -n "s/.*$1: *\([0-9,]*\) bytes.*/\1/p" "$2" | tr -d , | tail -1; }
while read -r name _; do
  log=$logs/$name.valgrind
  status=$(cat "$logs/$name.status")
  e=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tr -d , | tail -1)
  d=$(bytes "definitely lost" "$log")
  i=$(bytes "indirectly lost" "$log")
  e=${e:-0} d=${d:-0} i=${i:-0}
  programs=$((programs + 1)) errors=$((errors + e)) definite=$((definite + d)) indirect=$((indirect + i))
  verdict=ok
  if [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
    if [ "$status" -eq 99 ]; then verdict="memcheck errors"; else verdict="exit $status"; fi
  fi
  echo "memcheck $name: $e errors, $d bytes definitely lost, $i bytes indirectly lost: $verdict"
done <"$list"
echo "memcheck summary: $programs programs, $errors errors, $definite bytes definitely lost, $indirect bytes indirectly lost, $failed failed (logs in $logs)"
[ "$failed" -eq 0 ] && [ "$errors" -eq 0 ] && [ "$definite" -eq 0 ] && [ "$indirect" -eq 0 ]

#!/usr/bin/env bash
# Lint: builds everything (library, runtime, records, tool, tests,
# benchmarks) with clang (the lint preset, build/lint: every warning of our
# set an error), then runs clang-tidy with .clang-tidy's checks over the
# sources of the library, the runtime, the records and the tool.
# Every finding counts as an error: lists them and exits non-zero if any.
# Usage: scripts/lint.sh [FILE...]   (default: those four folders)
# JOBS sets the parallel jobs (default 4); CLANG_TIDY and RUN_CLANG_TIDY name
# the binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
clang_tidy=${CLANG_TIDY:-clang-tidy}
run_clang_tidy=${RUN_CLANG_TIDY:-run-clang-tidy}
build=build/lint

for tool in "$clang_tidy" "$run_clang_tidy" clang++; do
    command -v "$tool" >/dev/null || { echo "lint: $tool not found" >&2; exit 1; }
done

# A build folder configured with another generator is configured afresh.
fresh=()
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
    fresh=(--fresh)
fi
cmake --preset lint "${fresh[@]}" >/dev/null
cmake --build "$build" --parallel "$jobs"

# Sources of the build: run-clang-tidy takes regular expressions over the
# paths of compile_commands.json.
if [ $# -gt 0 ]; then
    files=()
    for f in "$@"; do files+=("$(realpath "$f")"); done
else
    files=("$PWD/(runtime|agent-records|src|tools)/")
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# Colour codes stripped; clang-tidy's own summary lines go to stderr.
"$run_clang_tidy" -quiet -p "$build" -j "$jobs" -clang-tidy-binary "$(command -v "$clang_tidy")" \
    "${files[@]}" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' >"$log" || status=$?
# Every warning counts. One line per finding (a header's finding shows once,
# whichever source included it), after the context of each.
findings=$(grep -E '^/.*: (warning|error): ' "$log" | sed "s#^$PWD/##" | sort -u || true)
if [ "$status" -eq 0 ] && [ -z "$findings" ]; then
    echo "lint: clang-tidy found nothing"
    exit 0
fi
cat "$log"
echo "lint: $(grep -c . <<<"$findings") findings:" >&2
printf '%s\n' "$findings" >&2
exit 1

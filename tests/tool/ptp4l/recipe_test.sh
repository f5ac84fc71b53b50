#!/usr/bin/env bash
# The manual's recipe with two ptp4l in network namespaces, run as a newcomer
# pastes it: the shell block after its marker in docs/manual.md, unchanged,
# from a folder that holds the built tool where the recipe names it
# (build/default/tools/horvane), in a shell of its own. It must reach a
# current-data-set result and remove what it made.
#
#     recipe_test.sh MANUAL HORVANE
#
# Prints how long the recipe waited for SLAVE with an offset, and how long it
# took in all, which the manual states. Skipped (77) without root, ptp4l, pmc
# or ip. The recipe's folder is made under this test's temporary folder
# (TMPDIR), so that what a failed run leaves is found and removed here: its
# namespaces by the folder's name, its processes by their process group.
set -uo pipefail

manual=$1
tool=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/testbed/ptp4l_netns.sh
source "$here/../../testbed/ptp4l_netns.sh"
netns_require
command -v pmc >/dev/null || skip "pmc is not installed (Debian package linuxptp)"
netns_setup horvane-recipe

recipe_pid=
# What the recipe leaves when it fails before its last line: its processes
# (the group of its shell, which no other process joins) and the namespaces
# named after its folder.
recipe_cleanup() {
    local d n
    if [ -n "$recipe_pid" ]; then
        kill -- "-$recipe_pid" 2>/dev/null
        wait "$recipe_pid" 2>/dev/null
    fi
    for d in "$tmp"/hvdemo.*; do
        [ -d "$d" ] || continue
        n=${d##*.}
        ip netns del "hv-$n-gm" 2>/dev/null
        ip netns del "hv-$n-sl" 2>/dev/null
    done
    netns_cleanup
}
trap recipe_cleanup EXIT

# The block: the first ```sh fence after the marker, up to its closing fence.
awk '/^<!-- recipe: two ptp4l in network namespaces/ { found = 1; next }
     found && !inside && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$manual" >"$tmp/recipe.sh"
[ -s "$tmp/recipe.sh" ] || { echo "FAIL: no recipe block after its marker in $manual"; exit 1; }
grep -q 'tools/horvane' "$tmp/recipe.sh" || { echo "FAIL: the recipe does not name the built tool"; exit 1; }

top="$tmp/clone"
mkdir -p "$top/build/default/tools"
ln -s "$(realpath "$tool")" "$top/build/default/tools/horvane"

# setsid: the recipe's shell leads a process group of its own, so that every
# process it starts (ptp4l in the background) can be ended with it.
start=$(date +%s.%N)
(cd "$top" && TMPDIR="$tmp" exec setsid bash "$tmp/recipe.sh") >"$tmp/out" 2>&1 &
recipe_pid=$!
pids+=("$recipe_pid")
banner_at=
for _ in $(seq 1200); do
    if [ -z "$banner_at" ] && grep -q '^horvane ptp4l: ' "$tmp/out"; then
        banner_at=$(date +%s.%N)
    fi
    kill -0 "$recipe_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$recipe_pid" 2>/dev/null; then
    echo "FAIL: the recipe did not end within 120 s"
    cat "$tmp/out"
    exit 1
fi
wait "$recipe_pid"
status=$?
forget "$recipe_pid"
recipe_pid=
end=$(date +%s.%N)
cat "$tmp/out"

fail=0
[ "$status" = 0 ] || { echo "FAIL: the recipe's last line exited with $status"; fail=1; }
grep -q '^mode: currentDS from poll ' "$tmp/out" || { echo "FAIL: no currentDS result"; fail=1; }
grep -Eq '^summary: .* current_ds=[1-9]' "$tmp/out" || { echo "FAIL: the summary counts no currentDS poll"; fail=1; }
if compgen -G "$tmp/hvdemo.*" >/dev/null; then
    echo "FAIL: the recipe left its folder: $(echo "$tmp"/hvdemo.*)"
    fail=1
fi
# The time to SLAVE: from the start to the tool's banner, less the recipe's
# one second of sleep before its first question to ptp4l.
if [ -n "$banner_at" ]; then
    awk -v s="$start" -v b="$banner_at" -v e="$end" 'BEGIN {
        printf "recipe: SLAVE with an offset after %.1f s of waiting; the whole recipe %.1f s\n", b - s - 1, e - s }'
fi
exit "$fail"

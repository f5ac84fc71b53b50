#!/usr/bin/env bash
# The README's install line names exactly the packages that .ci/run
# installs on a fresh machine, so that a newcomer who pastes it can run
# everything CI runs.
#
#     packages_test.sh README CI_RUN
set -euo pipefail
readme=$1
ci=$2

# .ci/run: every word of its packages=(...) and packages+=(...) lines.
ci_list=$(sed -n 's/^packages+\{0,1\}=(\(.*\))$/\1/p' "$ci" | tr ' ' '\n' | grep -v '^$' | sort -u)
# The README: the words after "apt-get install" on its one such line.
readme_lines=$(grep -c 'apt-get install ' "$readme" || true)
[ "$readme_lines" = 1 ] || { echo "FAIL: $readme has $readme_lines apt-get install lines, expected 1"; exit 1; }
readme_list=$(sed -n 's/^ *apt-get install \(.*\)$/\1/p' "$readme" | tr ' ' '\n' | grep -v '^-' | grep -v '^$' | sort -u)
[ -n "$ci_list" ] || { echo "FAIL: no packages=(...) line in $ci"; exit 1; }
if [ "$ci_list" != "$readme_list" ]; then
    echo "FAIL: the README's install line and .ci/run's packages differ"
    diff <(echo "$readme_list") <(echo "$ci_list") | sed 's/^</  README only:/; s/^>/  .ci\/run only:/' | grep only
    exit 1
fi
echo "PASS: $(echo "$ci_list" | wc -l) packages, the same in both"

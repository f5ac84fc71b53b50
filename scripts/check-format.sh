#!/usr/bin/env bash
# Checks that the tracked C++ files are laid out as .clang-format says,
# changing nothing. Lists each file that clang-format would change and exits
# non-zero; with HORVANE_FORMAT_ADVISORY=1 it prints a summary instead and
# exits 0. CLANG_FORMAT names the binary (default clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
advisory=${HORVANE_FORMAT_ADVISORY:-0}

if ! command -v "$clang_format" >/dev/null; then
    echo "check-format: $clang_format not found" >&2
    [ "$advisory" = 1 ] && exit 0
    exit 1
fi

mapfile -t files < <(git ls-files '*.h' '*.cpp')
unformatted=()
for f in "${files[@]}"; do
    if ! out=$("$clang_format" --dry-run --Werror "$f" 2>&1); then
        unformatted+=("$f")
        [ "$advisory" = 1 ] || printf '%s\n' "$out"
    fi
done

if [ ${#unformatted[@]} -eq 0 ]; then
    echo "check-format: ${#files[@]} files formatted"
    exit 0
fi
echo "check-format: ${#unformatted[@]} of ${#files[@]} files differ from .clang-format:"
printf '  %s\n' "${unformatted[@]}"
if [ "$advisory" = 1 ]; then
    echo "check-format: advisory only (HORVANE_FORMAT_ADVISORY=1); nothing fails"
    exit 0
fi
echo "check-format: see the differences with: $clang_format --dry-run FILE; apply them with: $clang_format -i FILE" >&2
exit 1

#!/usr/bin/env bash
# Builds clock-now with pkg-config and the C compiler alone.
# Usage: build-with-pkg-config.sh [OUTPUT]
# With Horvane under a prefix pkg-config does not search, point
# PKG_CONFIG_PATH at <prefix>/lib/pkgconfig. CC and CFLAGS are honoured.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-clock-now}

flags=$(pkg-config --cflags --libs horvane-client)
libdir=$(pkg-config --variable=libdir horvane-client)
# shellcheck disable=SC2086 # the flags are lists of words
${CC:-cc} -std=c11 -Wall -Wextra -Werror ${CFLAGS:-} "$here/clock-now.c" -o "$out" $flags -Wl,-rpath,"$libdir"

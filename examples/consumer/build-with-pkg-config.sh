#!/usr/bin/env bash
# Builds the example consumer with pkg-config and the compiler alone.
# Usage: build-with-pkg-config.sh [OUTPUT]
# With Horvane under a prefix pkg-config does not search, point
# PKG_CONFIG_PATH at <prefix>/lib/pkgconfig. CXX and CXXFLAGS are honoured.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-consumer}

flags=$(pkg-config --cflags --libs horvane)
# The program finds the libraries where pkg-config found them.
libdir=$(pkg-config --variable=libdir horvane)
# shellcheck disable=SC2086 # the flags are lists of words
${CXX:-c++} -std=c++20 ${CXXFLAGS:-} "$here/main.cpp" -o "$out" $flags -Wl,-rpath,"$libdir"

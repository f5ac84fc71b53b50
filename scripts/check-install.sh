#!/usr/bin/env bash
# Installs the project into a fresh prefix and builds the example consumer
# against it from outside the tree, once through the CMake package and once
# through pkg-config; both programs must print examples/consumer/expected-output.txt.
# Also checks the installed layout: each public header compiles on its own,
# internal headers stay out, the libraries carry their SONAME and find each
# other through $ORIGIN, the tool comes with its manual page, its sample
# files, its Prometheus rules and its systemd unit with the unit's
# environment file.
#
# Reuses build/default when it is configured (else configures the default
# preset). CXX and CXXFLAGS apply to the consumer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/default

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "check-install: $*" >&2
    exit 1
}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default
fi
cmake --build "$build" --parallel "$jobs"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
includedir=$(sed -n 's/^CMAKE_INSTALL_INCLUDEDIR:[A-Z]*=//p' "$build/CMakeCache.txt")

echo "== installed layout"
for f in "$includedir/Kel/PtrInterface.h" "$includedir/Net/NetU16.h" "$includedir/Ptp/HwTime.h" \
    "$includedir/Ptp/Horvane.h" "$libdir/cmake/Horvane/HorvaneConfig.cmake" \
    "$libdir/cmake/Horvane/HorvaneConfigVersion.cmake" "$libdir/pkgconfig/kel.pc" \
    "$libdir/pkgconfig/ptprecords.pc" "$libdir/pkgconfig/horvane.pc" "$libdir/pkgconfig/horvane-client.pc" \
    "$includedir/horvane/client.h" "$includedir/horvane/client.hpp" "$includedir/horvane/clock_segment.h"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ ! -e "$prefix/$includedir/Ptp/ScaledProduct.h" ] || fail "internal header installed: Ptp/ScaledProduct.h"

# A header that includes one that is not installed fails here, whatever the
# source tree holds: only the prefix is on the include path.
# shellcheck disable=SC2016 # expanded by the inner shell
(cd "$prefix/$includedir" && find . -name '*.h' -printf '%P\n') | sort |
    xargs -P "$jobs" -I{} sh -c 'printf "#include <%s>\n" "$1" |
        ${CXX:-c++} -std=c++20 ${CXXFLAGS:-} -fsyntax-only -I"$2" -x c++ - || { echo "header does not stand alone: $1" >&2; exit 255; }' \
        sh {} "$prefix/$includedir" ||
    fail "installed headers do not compile on their own"

# The client's headers are C: each compiles as C on its own too, and the
# C++ wrapper as C++17.
for h in client.h clock_segment.h; do
    printf '#include <horvane/%s>\n' "$h" | ${CC:-cc} -std=c11 -Wall -Werror -fsyntax-only -I"$prefix/$includedir" -x c - ||
        fail "horvane/$h does not compile as C on its own"
done
printf '#include <horvane/client.hpp>\n' | ${CXX:-c++} -std=c++17 -Wall -Werror -fsyntax-only -I"$prefix/$includedir" -x c++ - ||
    fail "horvane/client.hpp does not compile on its own"
[ -f "$prefix/share/man/man3/libhorvane-client.3" ] || fail "not installed: share/man/man3/libhorvane-client.3"

for lib in kel ptprecords Horvane horvane-client; do
    so=$prefix/$libdir/lib$lib.so
    [ -L "$so" ] || fail "no development link lib$lib.so"
    dynamic=$(readelf -d "$so")
    grep -q "Library soname: \[lib$lib\.so\.0\]" <<<"$dynamic" || fail "lib$lib.so: SONAME is not lib$lib.so.0"
    # shellcheck disable=SC2016 # a literal $ORIGIN
    grep -qF 'Library runpath: [$ORIGIN]' <<<"$dynamic" || fail "lib$lib.so: runpath is not \$ORIGIN"
done
objects=("$prefix/$libdir/libHorvane.so" "$prefix/$libdir/libptprecords.so")
tool=$prefix/bin/horvane
if [ -e "$tool" ]; then
    readelf -d "$tool" | grep -qF "Library runpath: [\$ORIGIN/../$libdir]" || fail "horvane: runpath is not \$ORIGIN/../$libdir"
    objects+=("$tool")
    # The manual page and the sample files come with the tool, and the
    # installed sample replays to what the build tree's does.
    # (The cache leaves MANDIR and DATADIR empty when they take their
    # defaults, so they are looked for where the install put them.)
    [ -f "$prefix/share/man/man1/horvane.1" ] || fail "not installed: share/man/man1/horvane.1"
    sample=$prefix/share/horvane/samples/basic.csv
    [ -f "$sample" ] || fail "not installed: share/horvane/samples/basic.csv"
    man -l "$prefix/share/man/man1/horvane.1" >/dev/null 2>&1 || ! command -v man >/dev/null ||
        fail "man -l cannot show the installed manual page"
    rules=$prefix/share/horvane/prometheus/horvane-ptp4l.rules.yml
    [ -f "$rules" ] || fail "not installed: share/horvane/prometheus/horvane-ptp4l.rules.yml"
    ! command -v promtool >/dev/null || promtool check rules "$rules" >/dev/null ||
        fail "promtool rejects the installed rules"
    # The systemd unit where systemd looks for a package's units, naming
    # the installed tool and environment file; checked offline with the
    # installed manual page.
    unit=$prefix/lib/systemd/system/horvane-ptp4l@.service
    [ -f "$unit" ] || fail "not installed: lib/systemd/system/horvane-ptp4l@.service"
    [ -f "$prefix/etc/default/horvane-ptp4l" ] || fail "not installed: etc/default/horvane-ptp4l"
    grep -qxF "EnvironmentFile=-$prefix/etc/default/horvane-ptp4l" "$unit" ||
        fail "the unit does not read the installed environment file"
    grep -q "^ExecStart=$tool ptp4l " "$unit" || fail "the unit does not start the installed tool"
    rc=0
    scripts/check-systemd-unit.sh "$unit" "$prefix/share/man" || rc=$?
    [ "$rc" = 0 ] || [ "$rc" = 77 ] || fail "the installed unit fails its check"
    "$tool" replay "$sample" >"$work/replay.out" || fail "the installed tool cannot replay $sample"
    "$build/tools/horvane" replay tools/samples/basic.csv | cmp -s - "$work/replay.out" ||
        fail "the installed sample replays differently from the build tree's"
fi
# Every dependency of ours resolves inside the prefix, without help from the environment.
for object in "${objects[@]}"; do
    deps=$(env -u LD_LIBRARY_PATH ldd "$object")
    ! grep -q 'not found' <<<"$deps" || fail "$object: unresolved libraries: $deps"
    while read -r name _ path _; do
        case $name in libkel.* | libptprecords.* | libHorvane.*)
            [[ $path == "$prefix/"* ]] || fail "$object: $name resolves to $path, outside the prefix" ;;
        esac
    done <<<"$deps"
done

echo "== example through the CMake package"
cmake -S examples/consumer -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake-configure.log" || { cat "$work/cmake-configure.log"; fail "configure failed"; }
found=$(sed -n 's/^Horvane_DIR:[A-Z]*=//p' "$work/cmake-build/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/Horvane" ] || fail "find_package found Horvane in $found, not in the prefix"
cmake --build "$work/cmake-build" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; fail "build failed"; }
"$work/cmake-build/consumer" >"$work/cmake.out"
diff -u examples/consumer/expected-output.txt "$work/cmake.out" || fail "CMake-built consumer printed something else"

echo "== example through pkg-config"
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig examples/consumer/build-with-pkg-config.sh "$work/pkg-config-consumer"
"$work/pkg-config-consumer" >"$work/pkg-config.out"
diff -u examples/consumer/expected-output.txt "$work/pkg-config.out" || fail "pkg-config-built consumer printed something else"

echo "== clock-now through the CMake package and pkg-config"
cmake -S examples/client -B "$work/client-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/client-configure.log" || { cat "$work/client-configure.log"; fail "clock-now: configure failed"; }
cmake --build "$work/client-build" >"$work/client-build.log" || { cat "$work/client-build.log"; fail "clock-now: build failed"; }
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig examples/client/build-with-pkg-config.sh "$work/clock-now-pc"
# A segment to read: the tests' writer (synchronized polls anchored at
# CLOCK_REALTIME) where the build has it; without it, a missing segment
# must be an error.
writer=$build/tests/client/segment-writer
segment=$work/clock
if [ -x "$writer" ]; then
    "$writer" "$segment" 10000 &
    writer_pid=$!
    for ((tries = 100; tries > 0; tries--)); do [ -e "$segment" ] && break; sleep 0.05; done
    sleep 0.05
    for program in "$work/client-build/clock-now" "$work/client-build/clock-now-cpp" "$work/clock-now-pc"; do
        out=$("$program" "$segment") || { kill "$writer_pid"; fail "${program##*/} did not read a synchronized interval: $out"; }
        grep -q '^synchronized ptp \[[0-9]*, [0-9]*\] ns' <<<"$out" || { kill "$writer_pid"; fail "${program##*/} printed: $out"; }
        echo "${program##*/}: $out"
    done
    kill "$writer_pid"
    wait "$writer_pid" || true
else
    rc=0
    "$work/clock-now-pc" "$segment" 2>/dev/null || rc=$?
    [ "$rc" = 2 ] || fail "clock-now read a segment that is not there (exit $rc)"
fi

echo "check-install: passed"

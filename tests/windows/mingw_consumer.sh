#!/usr/bin/env bash
# Installs the Windows build into a scratch prefix and checks what a mingw
# user of it gets:
#  - libgcrypt's DLLs, with their copyright notices and the LGPL's text;
#  - a CMake project cross-built with the project's own toolchain file finds
#    the installed package (find_package and pkg-config) given only
#    CMAKE_PREFIX_PATH, and its programs run under wine beside the DLLs;
#  - the installed examples build the same way.
#
# Usage: mingw_consumer.sh BUILD_DIR SOURCE_DIR WINE_RUN WINEPREFIX
set -euo pipefail
build=$1 src=$2 wine_run=$3 wineprefix=$4
work=$(mktemp -d "$build/mingw_consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "mingw_consumer: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
doc=$prefix/share/doc/kvx_client_lib
for f in bin/libgcrypt-20.dll bin/libgpg-error-0.dll \
         share/doc/kvx_client_lib/third_party/LGPL-2.1 \
         share/doc/kvx_client_lib/third_party/libgcrypt/copyright \
         share/doc/kvx_client_lib/third_party/libgpg-error/copyright; do
    [[ -s $prefix/$f ]] || fail "not installed: $f"
done
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$doc/third_party/LGPL-2.1" || fail "LGPL-2.1 is not the LGPL"

toolchain=$src/cmake/toolchain-mingw32.cmake
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
for exe in consumer consumer_pkgconfig; do
    cp "$work/consumer/$exe.exe" "$prefix/bin/"
    "$wine_run" --prefix "$wineprefix" "$prefix/bin/$exe.exe" | grep -q "consumer ok" ||
        fail "$exe.exe did not run against the installed DLLs"
done

cmake -S "$doc/examples" -B "$work/examples" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
[[ -f $work/examples/echo_talk.exe && -f $work/examples/talk_raii.exe ]] ||
    fail "the examples did not build"
echo "mingw_consumer: passed"

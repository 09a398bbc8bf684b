#!/usr/bin/env bash
# Installs the Windows build into a scratch prefix, builds the C consumer in
# msvc_consumer/ with clang-cl for the MSVC target, links it with lld-link
# /SAFESEH against the installed kvx_client_lib.lib and runs it under wine
# from the installed bin/ folder, against the installed DLLs; then builds the
# same program with CMake and clang-cl through the installed package.
#
# Usage: msvc_consumer.sh BUILD_DIR CLANG_CL LLD_LINK LLVM_DLLTOOL WINE_RUN WINEPREFIX
set -euo pipefail
build=$1 clang_cl=$2 lld_link=$3 dlltool=$4 wine_run=$5 wineprefix=$6
src=$(cd "$(dirname "$0")/msvc_consumer" && pwd)
work=$(mktemp -d "$build/msvc_consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
def=$prefix/lib/kvx_client_lib.def
[[ -f $def && -f $prefix/lib/kvx_client_lib.lib ]] || {
    echo "msvc_consumer: kvx_client_lib.lib or its .def is not installed" >&2
    exit 1
}

# One KVX_EXPORT(name) per C export of the installed .def: the EXPORTS
# entries without comments, their plain names (no @bytes, no "= alias"),
# without the C++ members of the runtime's lock classes.
sed -e 's/;.*//' "$def" | awk '
    /^[ \t]*EXPORTS/ { on = 1; next }
    on && NF { sub(/@.*/, "", $1); if ($1 !~ /^_Z/) print "KVX_EXPORT(" $1 ")" }' \
    >"$work/exports.inc"
[[ -s $work/exports.inc ]] || { echo "msvc_consumer: no exports read from $def" >&2; exit 1; }

"$dlltool" -m i386 -k -d "$src/kernel32.def" -l "$work/kernel32.lib"
# /GS- and /Zl: no security cookie and no default C runtime, which this
# machine does not have for the MSVC target. ("--": clang-cl would read a
# path that starts with / as an option.)
"$clang_cl" --target=i686-pc-windows-msvc /nologo /W4 /WX /O1 /GS- /Zl \
    /I"$prefix/include" /I"$work" /Fo"$work/consumer.obj" /c -- "$src/consumer.c"
"$lld_link" /nologo /safeseh /subsystem:console /entry:consumer_main /nodefaultlib \
    /out:"$prefix/bin/kvx_msvc_consumer.exe" "$work/consumer.obj" \
    "$prefix/lib/kvx_client_lib.lib" "$work/kernel32.lib"
"$wine_run" --prefix "$wineprefix" "$prefix/bin/kvx_msvc_consumer.exe"

# The same program built by CMake with clang-cl, through find_package().
llvm_bin=$(dirname "$lld_link")
cmake -S "$src" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=X86 \
    -DCMAKE_C_COMPILER="$clang_cl" -DCMAKE_C_COMPILER_TARGET=i686-pc-windows-msvc \
    -DCMAKE_LINKER="$lld_link" -DCMAKE_AR="$llvm_bin/llvm-lib" -DCMAKE_RC_COMPILER="$llvm_bin/llvm-rc" \
    -DCMAKE_MT="$llvm_bin/llvm-mt" -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    -DCMAKE_C_STANDARD_LIBRARIES= -DCMAKE_PREFIX_PATH="$prefix" -DKVX_WORK="$work" >/dev/null
cmake --build "$work/cmake" >/dev/null
cp "$work/cmake/kvx_msvc_consumer_cmake.exe" "$prefix/bin/"
"$wine_run" --prefix "$wineprefix" "$prefix/bin/kvx_msvc_consumer_cmake.exe"
echo "msvc_consumer: $(wc -l <"$work/exports.inc") exports bound"

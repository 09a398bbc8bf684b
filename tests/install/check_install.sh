#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the installed tree elsewhere
# (nothing in it may depend on where it was installed), then checks what a
# user of the moved tree sees:
#  - the runtime and crypto libraries are private: not in lib/, and every
#    library the installed library needs has a versioned name;
#  - a C program builds with plain pkg-config and runs;
#  - a CMake project finds the package, sees only its one target, links a
#    program through it and another through pkg-config's imported target;
#  - the documentation and the examples are installed, and the examples
#    build standalone against the moved tree;
#  - the installed tools start.
#
# Usage: check_install.sh BUILD_DIR SOURCE_DIR [C_COMPILER [CXX_COMPILER]]
set -euo pipefail
build=$1 src=$2 cc=${3:-cc} cxx=${4:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/moved"
prefix=$work/moved
lib=$(find "$prefix" -name 'libkvx_client_lib.so.*' -type f | head -n 1)
libdir=$(dirname "$lib")
pcdir=$(dirname "$(find "$prefix" -name kvx_client_lib.pc | head -n 1)")

# Private helper libraries.
leaked=$(find "$libdir" -maxdepth 1 -name '*.so*' ! -name 'libkvx_client_lib.so*')
[[ -z $leaked ]] || fail "libraries beside the library: $leaked"
while read -r needed; do
    [[ $needed =~ \.so\.[0-9]+$ ]] || fail "unversioned library needed: $needed"
done < <(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

# Plain pkg-config: no --define-prefix, no PKG_CONFIG_SYSROOT_DIR; the
# library's folder goes into the program's RUNPATH as the README shows.
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kvx_client_lib)
pclibdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir kvx_client_lib)
[[ $pclibdir -ef $libdir ]] || fail "pkg-config's libdir $pclibdir is not $libdir"
# shellcheck disable=SC2086
"$cc" "$src/consumer/main.c" -o "$work/consumer_pc" $flags -Wl,-rpath,"$pclibdir"
"$work/consumer_pc"

# CMake: find_package() and pkg_check_modules().
PKG_CONFIG_PATH="$pcdir" cmake -S "$src/consumer" -B "$work/consumer" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
"$work/consumer/consumer_pkgconfig"

# The documents and examples, in the source tree's layout; the examples as
# an application builds them, through find_package() alone.
doc=$prefix/share/doc/kvx_client_lib
for f in LICENSE README.md docs/api.md examples/CMakeLists.txt examples/echo_talk.c \
         examples/talk_raii.cpp; do
    [[ -f $doc/$f ]] || fail "not installed: share/doc/kvx_client_lib/$f"
done
cmake -S "$doc/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/examples" >/dev/null
[[ -x $work/examples/echo_talk && -x $work/examples/talk_raii ]] || fail "the examples did not build"
# The C example runs a talk against the installed relay.
if [[ -x $prefix/bin/kvx-relay ]]; then
    "$doc/examples/run_with_relay.sh" "$prefix/bin/kvx-relay" "$work/examples/echo_talk" >/dev/null ||
        fail "the installed echo_talk example failed against the installed relay"
fi

for tool in kvx-relay kvx-talk; do
    if [[ -e $prefix/bin/$tool ]]; then
        "$prefix/bin/$tool" --help >/dev/null || fail "installed $tool does not start"
    fi
done
echo "install check passed"

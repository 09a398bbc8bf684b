#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the installed tree elsewhere
# (nothing in it may depend on where it was installed), then checks what a
# user of the moved tree sees:
#  - the runtime and crypto libraries are private: not in lib/, and every
#    library the installed library needs has a versioned name;
#  - a C program builds with plain pkg-config and runs;
#  - a CMake project finds the package, sees only its one target, links a
#    program through it and another through pkg-config's imported target;
#  - the installed tools start.
#
# Usage: check_install.sh BUILD_DIR SOURCE_DIR [C_COMPILER]
set -euo pipefail
build=$1 src=$2 cc=${3:-cc}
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

# Plain pkg-config: no --define-prefix, no PKG_CONFIG_SYSROOT_DIR.
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kvx_client_lib)
# shellcheck disable=SC2086
"$cc" "$src/consumer/main.c" -o "$work/consumer_pc" $flags -Wl,-rpath,"$libdir"
"$work/consumer_pc"

# CMake: find_package() and pkg_check_modules().
PKG_CONFIG_PATH="$pcdir" cmake -S "$src/consumer" -B "$work/consumer" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
"$work/consumer/consumer_pkgconfig"

for tool in kvx-relay kvx-talk; do
    if [[ -e $prefix/bin/$tool ]]; then
        "$prefix/bin/$tool" --help >/dev/null || fail "installed $tool does not start"
    fi
done
echo "install check passed"

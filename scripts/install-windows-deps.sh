#!/usr/bin/env bash
# Installs what the 32-bit Windows build and its tests under wine need: the
# mingw-w64 cross compiler (posix-thread variant), libgcrypt built for mingw,
# GoogleTest's sources, wine with its 32-bit part (which needs the i386
# architecture in dpkg), and the LLVM tools for the MSVC side: llvm-dlltool
# makes kvx_client_lib.lib, and clang-cl and lld-link build the test
# application that links it. Quiet and quick when everything is there already.
# Packages come without recommends: they would bring the whole x86-64 mingw
# toolchain and wine's desktop extras, none of which the build or tests use.
set -euo pipefail
packages=(cmake ninja-build googletest
          gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
          libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
          wine wine32:i386
          llvm clang-tools lld)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    $SUDO dpkg --add-architecture i386
fi
exec "$(dirname "$0")/install-deps.sh" "${packages[@]}"

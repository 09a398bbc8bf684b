#!/usr/bin/env bash
# Installs what the 32-bit Windows build and its tests under wine need: the
# mingw-w64 cross compiler (posix-thread variant), libgcrypt built for mingw,
# GoogleTest's sources, and wine with its 32-bit part (which needs the i386
# architecture in dpkg). Quiet and quick when everything is there already;
# needs root (or sudo) only when something is missing.
set -euo pipefail
packages=(cmake ninja-build googletest
          gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
          libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
          wine wine32:i386)
missing=()
for pkg in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq >/dev/null
# Without recommends: they would bring the whole x86-64 mingw toolchain and
# wine's desktop extras, none of which the build or the tests use.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

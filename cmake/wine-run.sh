#!/bin/sh
# Runs a Windows program under wine: the CTest emulator of the Windows build.
#
#   wine-run.sh --prefix DIR program.exe [args...]
#
# The wine profile DIR is made on first use (quietly, without a display and
# without offering to install Mono or Gecko). A wine server that outlives
# each program by a minute is started detached from the caller's output, so
# that it neither holds CTest's output pipe open nor is started anew for every
# test. The program's exit code is wine's exit code.
set -eu
if [ "${1:-}" = "--prefix" ]; then
    WINEPREFIX=$2
    shift 2
fi
: "${WINEPREFIX:?usage: wine-run.sh --prefix DIR program.exe [args...]}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
# Several tests may start at once: one of them makes the profile and starts
# the server, the others wait for it.
(
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i </dev/null >/dev/null 2>&1 || true
    fi
    # A no-op (with a complaint) when a server for the profile already runs.
    wineserver -p60 </dev/null >/dev/null 2>&1 || true
) 9>"$WINEPREFIX/.kvx-lock"
exec wine "$@"

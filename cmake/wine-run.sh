#!/bin/sh
# Runs a Windows program under wine: the CTest emulator of the Windows build.
#
#   wine-run.sh --prefix DIR program.exe [args...]
#
# The wine profile DIR is made on first use (quietly, without a display and
# without offering to install Mono or Gecko). A wine server that outlives
# each program by a minute is started detached from the caller's output, so
# that it neither holds CTest's output pipe open nor is started anew for every
# test. The program's exit code is the script's exit code.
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
        wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
    fi
    # Exit code 0: a new server was started (otherwise one already runs).
    # Its first client starts wine's background services, which live as long
    # as the server and keep the standard streams they were given: boot them
    # here, away from the caller's output.
    # (None of them may inherit the lock.)
    if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
        wine wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$WINEPREFIX/.kvx-lock"

# Wine starts its desktop process on demand (libgcrypt's entropy gathering
# asks for windows, for one) from the program that needs it, handing it the
# program's standard error, and the desktop lives on while any program in
# the profile runs: a pipe given as standard error would stay open long after
# the program ended. So the program's standard error goes to a file, passed
# on when it ends; standard output is passed through as it comes.
err=$(mktemp "$WINEPREFIX/stderr.XXXXXX")
wine "$@" 2>"$err" &
pid=$!
trap 'kill "$pid" 2>/dev/null' HUP INT TERM
rc=0
wait "$pid" || rc=$?
cat "$err" >&2
rm -f "$err"
exit "$rc"

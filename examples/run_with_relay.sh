#!/usr/bin/env bash
# Runs an example program against a kvx-relay of its own (echo mode, a free
# port on 127.0.0.1), passing it the talk URL. The relay is stopped on every
# way out; the example's exit status is the script's.
#
# Usage: run_with_relay.sh KVX_RELAY EXAMPLE [RELAY OPTIONS...]
set -euo pipefail
relay_bin=${1:?usage: run_with_relay.sh KVX_RELAY EXAMPLE [RELAY OPTIONS...]}
example=${2:?usage: run_with_relay.sh KVX_RELAY EXAMPLE [RELAY OPTIONS...]}
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-example.XXXXXX")
relay_pid=
cleanup() {
    if [[ -n $relay_pid ]]; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The relay prints the port it listens on alone on a line; it is read from a
# FIFO with a time limit, so a relay that does not start ends the run.
mkfifo "$work/port"
"$relay_bin" --host 127.0.0.1 --port 0 "$@" >"$work/port" 2>"$work/relay.log" &
relay_pid=$!
exec {fd}<"$work/port"
if ! read -r -t 20 -u "$fd" port; then
    echo "run_with_relay.sh: the relay did not start:" >&2
    cat "$work/relay.log" >&2
    exit 1
fi
exec {fd}<&-

url="kvx://127.0.0.1:$port/talk?dev=example&chann=1&encodetype=1&authssn=example&cln=1&biz=0"
if ! "$example" "$url"; then
    echo "run_with_relay.sh: $example failed; relay log:" >&2
    cat "$work/relay.log" >&2
    exit 1
fi

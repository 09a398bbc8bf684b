#!/usr/bin/env bash
# The demo: two echo talks on loopback, plain and then encrypted, each
# against its own kvx-relay started on a free port. Prints a short report
# and "demo passed" as its last line; exits non-zero on any failure. The
# relays are stopped on every way out.
#
# Usage: tools/demo/run_demo.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=${1:?usage: run_demo.sh BUILD_DIR [SECONDS]}
seconds=${2:-3}
relay_bin=$build/tools/kvx-relay
demo_bin=$build/tools/kvx-demo
for bin in "$relay_bin" "$demo_bin"; do
    if [[ ! -x $bin ]]; then
        echo "run_demo.sh: $bin is missing: build first (make build)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-demo.XXXXXX")
relay_pids=()
cleanup() {
    local pid
    for pid in "${relay_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${relay_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a relay on a free port with the given options; sets $port. The
# relay prints its port alone on a line: it is read from a FIFO with a time
# limit, so a relay that fails to start ends the demo at once.
start_relay() { # name, relay options...
    local name=$1
    shift
    local fifo=$work/$name.port
    mkfifo "$fifo"
    "$relay_bin" --host 127.0.0.1 --port 0 "$@" >"$fifo" 2>"$work/$name.log" &
    relay_pids+=($!)
    local fd
    exec {fd}<"$fifo"
    if ! read -r -t 20 -u "$fd" port; then
        exec {fd}<&-
        echo "demo: the $name relay did not start:" >&2
        cat "$work/$name.log" >&2
        exit 1
    fi
    exec {fd}<&-
}

url_for() { # port
    echo "kvx://127.0.0.1:$1/talk?dev=demo-door&chann=1&encodetype=1&authssn=demo&cln=1&biz=0"
}

# Runs one demo talk; on failure shows the relay's log and ends the demo.
run_talk() { # label, relay name, port, demo options...
    local label=$1 name=$2 p=$3
    shift 3
    if ! "$demo_bin" --label "$label" --url "$(url_for "$p")" --seconds "$seconds" "$@"; then
        echo "demo: the $label talk failed; relay log:" >&2
        cat "$work/$name.log" >&2
        exit 1
    fi
}

echo "kvx demo: echo talks on loopback, ${seconds} s of generated speech-like audio each"

start_relay plain
run_talk plain plain "$port"

# Fresh key material for this run, in a file only this user can read.
key=$work/key
(umask 077 && head -c 32 /dev/urandom | base64 >"$key")
start_relay encrypted --key "file:$key"
run_talk encrypted encrypted "$port" --key "file:$key"

# Each relay logged the talk's start and stop and no error.
for name in plain encrypted; do
    log=$work/$name.log
    if ! grep -q ' start #1 ' "$log" || ! grep -q ' stop #1 ' "$log" || grep -q 'error' "$log"; then
        echo "demo: the $name relay's log is not clean:" >&2
        cat "$log" >&2
        exit 1
    fi
done
echo "relays: each logged one start and one stop, no errors"
echo "demo passed"

#!/usr/bin/env bash
# The fleet demo: a Redis and three kvx-relay fleet members on loopback,
# pair talks whose two sides enter at different relays, then one relay
# killed: its pairs start again and meet on the live ones. Prints a short
# report and "demo-fleet passed" as its last line; exits non-zero on any
# failure. Redis and the relays are stopped on every way out.
#
# Usage: tools/demo/run_fleet_demo.sh BUILD_DIR [PAIRS]
set -euo pipefail

build=${1:?usage: run_fleet_demo.sh BUILD_DIR [PAIRS]}
pairs=${2:-12}
relay_bin=$build/tools/kvx-relay
demo_bin=$build/tools/kvx-fleet-demo
for bin in "$relay_bin" "$demo_bin"; do
    if [[ ! -x $bin ]]; then
        echo "run_fleet_demo.sh: $bin is missing: build first (make build)" >&2
        exit 1
    fi
done
redis_bin=$(command -v redis-server || true)
if [[ -z $redis_bin ]]; then
    echo "run_fleet_demo.sh: redis-server is missing: install it (make deps)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-fleet-demo.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { # message, log files to show...
    echo "demo-fleet: $1" >&2
    shift
    local f
    for f in "$@"; do
        echo "--- $f" >&2
        cat "$f" >&2
    done
    exit 1
}

# Redis answers PING on the port (through bash's /dev/tcp, no client needed).
redis_answers() { # port
    local reply=""
    { exec {fd}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
    printf 'PING\r\n' >&"$fd"
    read -r -t 2 -u "$fd" reply || true
    exec {fd}<&-
    [[ $reply == +PONG* ]]
}

# A Redis without persistence on a free loopback port: a random one, tried
# again elsewhere when it is taken.
redis_port=""
for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    "$redis_bin" --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
        --daemonize no >"$work/redis.log" 2>&1 &
    redis_pid=$!
    for _ in $(seq 50); do
        if redis_answers "$port"; then
            redis_port=$port
            break
        fi
        kill -0 "$redis_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [[ -n $redis_port ]]; then
        pids+=("$redis_pid")
        break
    fi
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
done
[[ -n $redis_port ]] || fail "Redis did not start" "$work/redis.log"

# Three fleet members on free ports; each prints its port alone on a line,
# read from a FIFO with a time limit.
relay_ports=()
relay_pids=()
for i in 1 2 3; do
    fifo=$work/relay$i.port
    mkfifo "$fifo"
    "$relay_bin" --mode pair --host 127.0.0.1 --port 0 --max-per-address 0 \
        --fleet "redis://127.0.0.1:$redis_port" --fleet-name demo >"$fifo" 2>"$work/relay$i.log" &
    pid=$!
    pids+=("$pid")
    relay_pids+=("$pid")
    exec {fd}<"$fifo"
    if ! read -r -t 20 -u "$fd" p; then
        exec {fd}<&-
        fail "relay $i did not start" "$work/relay$i.log"
    fi
    exec {fd}<&-
    relay_ports+=("$p")
done
echo "kvx fleet demo: Redis on 127.0.0.1:$redis_port, relays on ports ${relay_ports[*]}"

# Every member knows the other two before the talks begin.
for i in 1 2 3; do
    for _ in $(seq 100); do
        known=0
        for p in "${relay_ports[@]}"; do
            grep -qE "fleet member 127\.0\.0\.1:$p joined|fleet members .*127\.0\.0\.1:$p(,|$)" \
                "$work/relay$i.log" && known=$((known + 1))
        done
        [[ $known -eq 3 ]] && break
        sleep 0.1
    done
    [[ $known -eq 3 ]] || fail "relay $i did not see the whole fleet" "$work/relay$i.log"
done

list=$(printf '127.0.0.1:%s,' "${relay_ports[@]}")
"$demo_bin" --relays "${list%,}" --pairs "$pairs" --seconds 14 >"$work/demo.out" 2>&1 &
demo_pid=$!
pids+=("$demo_pid")

# Once every pair has met and talked a moment, relay 2 dies without a word
# (SIGKILL).
for _ in $(seq 100); do
    grep -q "^all $pairs pairs met" "$work/demo.out" && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "^all $pairs pairs met" "$work/demo.out" || fail "the pairs did not all meet" \
    "$work/demo.out" "$work/relay1.log" "$work/relay2.log" "$work/relay3.log"
served_by() { # relay number: how many pairs met there
    grep -c ' pair #.* dev=fleet-demo-' "$work/relay$1.log" || true
}
echo "all $pairs pairs met: $(served_by 1), $(served_by 2) and $(served_by 3) on relays 1, 2 and 3"
sleep 1 # they talk a moment
kill -KILL "${relay_pids[1]}"
wait "${relay_pids[1]}" 2>/dev/null || true
echo "relay 2 (port ${relay_ports[1]}) killed; its pairs start again and meet on relays 1 and 3"

status=0
wait "$demo_pid" || status=$?
sed -n '/^all .* pairs met$/,$p' "$work/demo.out" | grep -v '^all ' || true
[[ $status -eq 0 ]] || fail "the demo talks failed" "$work/demo.out" "$work/relay1.log" \
    "$work/relay3.log"
for i in 1 3; do
    grep -q "fleet member 127.0.0.1:${relay_ports[1]} left" "$work/relay$i.log" ||
        fail "relay $i did not see relay 2 leave" "$work/relay$i.log"
done
echo "relays 1 and 3 saw relay 2 leave the fleet when its key expired"
echo "demo-fleet passed"

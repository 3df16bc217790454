#!/usr/bin/env bash
# Latency benchmark: the batch and ticket-creation commands against a stand-in service behind a
# real round trip, with and without connection reuse within a run, beside their targets.
#
#   bench/latency/run.sh [ITEMS] [RUNS] [DELAY_MS]     (default 50 items, 1 run, 20 ms each way)
#
# Needs root: it makes a network namespace with a veth pair into it, delays every packet by
# DELAY_MS on both ends with tc netem (so a round trip takes twice that), and serves the far
# stand-in from inside; a second stand-in on loopback gives each command's own cost. On a kernel
# without netem the link is a pair of TUN devices joined by bench_delay_line, which holds every
# packet DELAY_MS each way instead. The namespace, the link with its qdiscs, the delay line and
# the private PostgreSQL cluster are removed on any exit, Ctrl-C included; namespaces left by a
# run that was killed outright are removed by the next one.
#
# Builds the programs in build-latency-bench/ (Release) unless DRIVER (and DELAY_LINE) name ones
# already built.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-latency-bench}
ITEMS=${1:-50}
RUNS=${2:-1}
DELAY=${3:-20}

[[ $(id -u) -eq 0 ]] || { echo "latency benchmark: needs root (ip netns, tc)" >&2; exit 1; }
for tool in ip tc; do
  command -v "$tool" >/dev/null || { echo "latency benchmark: $tool is missing (iproute2)" >&2; exit 1; }
done

PREFIX=qelto-lat-
NS=$PREFIX$$
HOST_IF=qlat$$h
NS_IF=qlat$$n
# A /30 of 198.18.0.0/15, the range set aside for benchmarks, picked by process id so that two
# runs at once do not collide.
n=$(($$ % 16384))
NET=198.18.$((n / 64)).$(((n % 64) * 4))
HOST_ADDR=${NET%.*}.$(((n % 64) * 4 + 1))
NS_ADDR=${NET%.*}.$(((n % 64) * 4 + 2))
PGDIR=
DRIVER_PID=
LINE_PID=
LINE_OUT=

cleanup() {
  for pid in $DRIVER_PID $LINE_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # Removing the namespace removes its end of the pair, which takes the other end and both
  # qdiscs with it; the link is removed by name too in case the namespace never got it.
  ip netns del "$NS" 2>/dev/null || true
  ip link del "$HOST_IF" 2>/dev/null || true
  [[ -n $LINE_OUT ]] && rm -f "$LINE_OUT"
  if [[ -n $PGDIR ]]; then
    scripts/pg-cluster.sh stop "$PGDIR" >/dev/null 2>&1 || true
    rm -rf "$PGDIR"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Namespaces and delay-line logs of earlier runs whose process is gone.
for old in $(ip netns list | awk '{print $1}' | grep "^$PREFIX" || true); do
  pid=${old#"$PREFIX"}
  if [[ $pid =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null; then ip netns del "$old" || true; fi
done
for old in /tmp/"$PREFIX"*.line; do
  [[ -e $old ]] || continue
  pid=${old#/tmp/"$PREFIX"}
  pid=${pid%.line}
  if [[ $pid =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null; then rm -f "$old"; fi
done

if [[ -z ${DRIVER:-} ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELTO_BUILD_UI=OFF >/dev/null
  ninja -C "$BUILD" -j2 bench_latency bench_delay_line >"$BUILD/bench_latency_build.log" 2>&1 ||
    { tail -30 "$BUILD/bench_latency_build.log" >&2; exit 1; }
  DRIVER=$BUILD/bench/latency/bench_latency
  DELAY_LINE=${DELAY_LINE:-$BUILD/bench/latency/bench_delay_line}
fi

ip netns add "$NS"
ip -n "$NS" link set lo up
ip link add "$HOST_IF" type veth peer name "$NS_IF"
ip link set "$NS_IF" netns "$NS"
if tc qdisc add dev "$HOST_IF" root netem delay "${DELAY}ms" 2>/dev/null &&
  tc -n "$NS" qdisc add dev "$NS_IF" root netem delay "${DELAY}ms"; then
  LINK="veth pair, tc netem delay ${DELAY} ms on both ends"
  ip addr add "$HOST_ADDR/30" dev "$HOST_IF"
  ip -n "$NS" addr add "$NS_ADDR/30" dev "$NS_IF"
else
  ip link del "$HOST_IF"
  [[ -n ${DELAY_LINE:-} && -x $DELAY_LINE ]] ||
    { echo "latency benchmark: no netem in this kernel, and DELAY_LINE is not set" >&2; exit 1; }
  LINK="TUN pair through bench_delay_line, ${DELAY} ms each way (this kernel has no netem)"
  # Real-time priority where allowed, so that the line hands packets on when they are due even
  # on a busy machine, as netem does from the kernel.
  PRIO=()
  chrt -f 50 true 2>/dev/null && PRIO=(chrt -f 50)
  LINE_OUT=/tmp/$NS.line
  "${PRIO[@]}" "$DELAY_LINE" "$NS" "$HOST_IF" "$NS_IF" "$DELAY" >"$LINE_OUT" 2>&1 &
  LINE_PID=$!
  for _ in $(seq 100); do
    grep -q '^ready$' "$LINE_OUT" && break
    kill -0 "$LINE_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready$' "$LINE_OUT" ||
    { echo "latency benchmark: the delay line did not start: $(cat "$LINE_OUT")" >&2; exit 1; }
  ip addr add "$HOST_ADDR" peer "$NS_ADDR" dev "$HOST_IF"
  ip -n "$NS" addr add "$NS_ADDR" peer "$HOST_ADDR" dev "$NS_IF"
fi
ip link set "$HOST_IF" up
ip -n "$NS" link set "$NS_IF" up

PGDIR=$(mktemp -d /tmp/qelto-lat-pg.XXXXXX)
eval "$(scripts/pg-cluster.sh start "$PGDIR" --watch $$)"
export QELTO_TOOLS_DB_HOST QELTO_TOOLS_DB_PORT QELTO_TOOLS_DB_USER QELTO_TOOLS_DB_PASSWORD QELTO_TOOLS_DB_NAME

echo "link: $HOST_ADDR <-> $NS_ADDR ($NS): $LINK"
# In the background so that a signal to this script is handled at once: the trap ends the driver.
"$DRIVER" "$NS" "$NS_ADDR" "$ITEMS" "$RUNS" &
DRIVER_PID=$!
status=0
wait "$DRIVER_PID" || status=$?
DRIVER_PID=
exit "$status"

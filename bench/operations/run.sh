#!/usr/bin/env bash
# Batch pacing benchmark: a 50-item batch against the stand-in service over loopback HTTPS and a
# private PostgreSQL cluster, beside the pacing bound (50 x 200 ms), and get_workorders during the
# batch against get_workorders alone.
#
#   bench/operations/run.sh [ITEMS] [RUNS]     (default 50 items, 3 runs of each batch command)
#
# Builds the driver in build-ops-bench/ (Release) unless DRIVER names one already built.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-ops-bench}

if [[ -z ${DRIVER:-} ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELTO_BUILD_UI=OFF >/dev/null
  ninja -C "$BUILD" -j2 bench_operations >"$BUILD/bench_operations_build.log" 2>&1 ||
    { tail -30 "$BUILD/bench_operations_build.log" >&2; exit 1; }
  DRIVER=$BUILD/bench/operations/bench_operations
fi

# The driver starts its own cluster (scripts/pg-cluster.sh) unless QELTO_TOOLS_DB_HOST names one.
exec "$DRIVER" "${1:-50}" "${2:-3}"

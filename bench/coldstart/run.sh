#!/usr/bin/env bash
# Cold start of qelto_tools to its login view on screen, against a bare WebKitGTK window of the
# same size (coldstart_bare) showing a static page of the same byte size, and the same bare window
# showing the application's own page. Every program is timed by the same preloaded probe, under one
# X display, in alternating order. Prints each program's times and the ratios of the medians.
#
#   bench/coldstart/run.sh [RUNS]        (default 15 runs of each, after one warm-up run)
#
# Builds in build-coldstart/ (Release) unless BUILD names another build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
RUNS=${1:-15}
BUILD=${BUILD:-$ROOT/build-coldstart}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELTO_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" qelto_tools coldstart_bare coldstart_probe \
  >"$BUILD/coldstart_build.log" 2>&1 || { tail -30 "$BUILD/coldstart_build.log" >&2; exit 1; }

exec python3 bench/coldstart/measure.py --app "$BUILD/src/qelto_tools" \
  --bare "$BUILD/bench/coldstart/coldstart_bare" \
  --probe "$BUILD/bench/coldstart/libcoldstart_probe.so" --dist "$BUILD/ui/dist" --runs "$RUNS"

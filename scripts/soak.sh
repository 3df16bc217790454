#!/usr/bin/env bash
# Runs the page's component tests and the whole-window tests N times in a row (default 10) while
# two CPU-bound processes of this script keep both cores busy at normal priority, to shake out
# waits that only hold on an idle machine. Prints one line per run and ends with
# "N passed, N failed" runs; each run's logs go to artifacts/soak/. Not part of the test command.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUNS=${1:-10}
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/soak.sh [RUNS]" >&2; exit 2; }
JOBS=${JOBS:-$(nproc)}
ART=$ROOT/artifacts/soak
mkdir -p "$ART"

scripts/setup.sh || exit 1
# shellcheck source=scripts/node-env.sh
source scripts/node-env.sh

echo "soak: building"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELTO_WERROR=ON \
  -DQELTO_TEST_COMMANDS=ON >/dev/null &&
  ninja -C build/test -j "$JOBS" >"$ART/build.log" 2>&1 ||
  { tail -50 "$ART/build.log"; exit 1; }

burners=()
step=
PGDIR=$(mktemp -d /tmp/qelto-soak-pg.XXXXXX)
cleanup() {
  ((${#burners[@]})) && kill "${burners[@]}" 2>/dev/null
  [[ $step ]] && kill -TERM -- "-$step" 2>/dev/null
  wait 2>/dev/null
  scripts/pg-cluster.sh stop "$PGDIR" >/dev/null 2>&1
  rm -rf "$PGDIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pg_env=$(scripts/pg-cluster.sh start "$PGDIR") || exit 1
eval "$pg_env"
export QELTO_TOOLS_DB_HOST QELTO_TOOLS_DB_PORT QELTO_TOOLS_DB_USER QELTO_TOOLS_DB_PASSWORD QELTO_TOOLS_DB_NAME
export QELTO_BUILD_DIR=$ROOT/build/test

for _ in 1 2; do
  bash -c 'while :; do :; done' &
  burners+=($!)
done
echo "soak: $RUNS runs, with ${#burners[@]} busy processes (${burners[*]})"

# "P passed, F failed" of a node --test TAP log; empty when the log has no totals.
tap_totals() {
  local p f
  p=$(grep -E '^# pass ' "$1" | grep -oE '[0-9]+')
  f=$(grep -E '^# fail ' "$1" | grep -oE '[0-9]+')
  [[ $p || $f ]] && echo "${p:-0} passed, ${f:-0} failed"
}

# Runs "$@" in a process group of its own and waits for it; a signal to this script reaches the
# trap at once (bash defers traps while a foreground command runs) and the group is ended there.
in_step() {
  setsid "$@" &
  step=$!
  wait "$step"
  local status=$?
  step=
  return "$status"
}

run_e2e() { node --test --test-concurrency=1 --test-reporter=tap tests/e2e/*.test.mjs 2>&1; }
good=0
bad=0
for ((run = 1; run <= RUNS; ++run)); do
  start=$SECONDS
  page_log=$ART/run-$run-page.log
  window_log=$ART/run-$run-window.log
  export QELTO_ARTIFACTS=$ART/run-$run
  mkdir -p "$QELTO_ARTIFACTS"

  in_step bash -c 'cd ui && NO_COLOR=1 FORCE_COLOR=0 npx vitest run --reporter=default' >"$page_log" 2>&1
  page_ok=$?
  sed -i -e 's/\x1b\[[0-9;]*m//g' "$page_log"
  page=$(grep -E '^ *Tests +' "$page_log" | tail -1 | sed -E 's/^ *Tests +//; s/ *\(.*//')

  if [[ -z ${DISPLAY:-} ]]; then
    in_step xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -c "$(declare -f run_e2e); run_e2e" >"$window_log"
  else
    in_step bash -c "$(declare -f run_e2e); run_e2e" >"$window_log"
  fi
  window_ok=$?
  window=$(tap_totals "$window_log")

  if ((page_ok == 0 && window_ok == 0)) && [[ $page && $window ]]; then
    good=$((good + 1))
    verdict=passed
  else
    bad=$((bad + 1))
    verdict=FAILED
  fi
  echo "soak: run $run/$RUNS $verdict in $((SECONDS - start)) s: page ${page:-no totals}; window ${window:-no totals}"
  if [[ $verdict == FAILED ]]; then
    grep -E '(FAIL|×) ' "$page_log" | head -10 | sed 's/^/soak:   page: /'
    grep -E '^ *not ok' "$window_log" | head -10 | sed 's/^/soak:   window: /'
  fi
done

echo "$good passed, $bad failed"
((bad == 0))

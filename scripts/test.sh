#!/usr/bin/env bash
# Sets up everything, builds, and runs every test: the C++ suites (under AddressSanitizer and
# UndefinedBehaviorSanitizer) against a private PostgreSQL cluster and the stand-in service, the
# page's component tests, the scripts' tests, the whole-window tests under Xvfb, and the Debian
# package (built, validated, installed, started and removed). Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
ART=$ROOT/artifacts
mkdir -p "$ART"

# --fuzz: the fuzz smoke below needs clang.
scripts/setup.sh --fuzz || { echo "0 passed, 1 failed"; exit 1; }
# shellcheck source=scripts/node-env.sh
source scripts/node-env.sh

passed=0
failed=0
count() { passed=$((passed + ${1:-0})); failed=$((failed + ${2:-0})); }
step_failed() { echo "test: $1 failed"; failed=$((failed + 1)); }
# Counts the "# pass N" / "# fail N" lines of a node --test TAP log, shows its failures.
count_tap() {
  grep -E '^# (pass|fail)' "$1"
  grep -B2 -A12 '^not ok' "$1" | head -60
  local p f
  p=$(grep -E '^# pass ' "$1" | grep -oE '[0-9]+'); f=$(grep -E '^# fail ' "$1" | grep -oE '[0-9]+')
  if [[ $p || $f ]]; then count "${p:-0}" "${f:-0}"; else step_failed "$2"; fi
}

echo "test: building (warnings are errors)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELTO_WERROR=ON \
  -DQELTO_TEST_COMMANDS=ON >/dev/null &&
  ninja -C build/test -j "$JOBS" >"$ART/build-test.log" 2>&1 ||
  { tail -50 "$ART/build-test.log"; echo "0 passed, 1 failed"; exit 1; }
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQELTO_WERROR=ON -DQELTO_SANITIZE=ON \
  -DQELTO_BUILD_UI=OFF -DQELTO_BUILD_BENCH=OFF >/dev/null &&
  ninja -C build/asan -j "$JOBS" >"$ART/build-asan.log" 2>&1 ||
  { tail -50 "$ART/build-asan.log"; echo "0 passed, 1 failed"; exit 1; }

# A private PostgreSQL cluster for every suite, stopped on any exit.
PGDIR=$(mktemp -d /tmp/qelto-pg.XXXXXX)
cleanup() { scripts/pg-cluster.sh stop "$PGDIR" >/dev/null 2>&1; rm -rf "$PGDIR"; }
trap cleanup EXIT
pg_env=$(scripts/pg-cluster.sh start "$PGDIR") || { echo "0 passed, 1 failed"; exit 1; }
eval "$pg_env"
export QELTO_TOOLS_DB_HOST QELTO_TOOLS_DB_PORT QELTO_TOOLS_DB_USER QELTO_TOOLS_DB_PASSWORD QELTO_TOOLS_DB_NAME

echo "test: C++ suites (ASan + UBSan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan -j "$JOBS" --output-on-failure >"$ART/ctest.log" 2>&1
tail -5 "$ART/ctest.log"
grep -E '^ *[0-9]+/[0-9]+ Test .*\*\*\*' "$ART/ctest.log" | head -40
line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$ART/ctest.log" | tail -1)
if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  count $((BASH_REMATCH[2] - BASH_REMATCH[1])) "${BASH_REMATCH[1]}"
else
  step_failed "ctest"
fi

echo "test: page component tests"
(cd ui && NO_COLOR=1 FORCE_COLOR=0 npx vitest run --reporter=default) 2>&1 |
  sed -e 's/\x1b\[[0-9;]*m//g' >"$ART/vitest.log"
tail -8 "$ART/vitest.log"
vline=$(grep -E '^ *Tests +' "$ART/vitest.log" | tail -1)
if [[ $vline ]]; then
  vp=$(grep -oE '[0-9]+ passed' <<<"$vline" | grep -oE '[0-9]+'); vf=$(grep -oE '[0-9]+ failed' <<<"$vline" | grep -oE '[0-9]+')
  count "${vp:-0}" "${vf:-0}"
else
  step_failed "vitest"
fi

echo "test: scripts"
node --test --test-reporter=tap tests/scripts/*.test.mjs >"$ART/scripts.log" 2>&1
count_tap "$ART/scripts.log" "script tests"

echo "test: whole-window tests"
export QELTO_BUILD_DIR=$ROOT/build/test QELTO_ARTIFACTS=$ART
# Named as files: from Node.js 21 on, a folder argument is no longer searched for tests.
run_e2e() { node --test --test-concurrency=1 --test-reporter=tap tests/e2e/*.test.mjs 2>&1; }
# -noreset: Xvfb would start over each time its last client goes (a test's killed app) and refuse
# the connections that come in meanwhile.
if [[ -z ${DISPLAY:-} ]]; then
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -c "$(declare -f run_e2e); run_e2e" >"$ART/e2e.log" 2>&1
else
  run_e2e >"$ART/e2e.log" 2>&1
fi
count_tap "$ART/e2e.log" "whole-window tests"

echo "test: Debian package"
if scripts/package.sh >"$ART/package.log" 2>&1; then
  grep '^package: ' "$ART/package.log"
  # The package is installed on this machine for a moment: one such test at a time.
  flock "${TMPDIR:-/tmp}/qelto-tools-package-test.lock" \
    node --test --test-reporter=tap tests/package/*.test.mjs >"$ART/package-test.log" 2>&1
  count_tap "$ART/package-test.log" "package tests"
else
  tail -30 "$ART/package.log"
  step_failed "package build"
fi

echo "test: fuzz targets, 20 s each from the committed corpus"
scripts/fuzz.sh 20 >"$ART/fuzz.log" 2>&1
grep -E '^fuzz: ' "$ART/fuzz.log"
fp=$(grep -cE '^fuzz: [a-z_]+: .*, ok$' "$ART/fuzz.log"); ff=$(grep -cE '^fuzz: [a-z_]+: .*FAILED' "$ART/fuzz.log")
if ((fp + ff > 0)); then count "$fp" "$ff"; else step_failed "fuzz smoke"; fi

echo "(logs and screenshots: $ART)"
echo "$passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# How much reading the keyring adds to start-up: the settings load of start-up (no settings file,
# so both secrets are asked of the keyring) timed inside fresh processes, RUNS times each, in a
# private set-up of tests/support/secret-service.sh:
#   none     no session bus at all
#   bus      a session bus on which no Secret Service runs (nor can be started)
#   keyring  gnome-keyring-daemon running, unlocked, holding both secrets
# and, as the baseline, with both secrets set in the environment (the keyring is not asked).
#
#   bench/keyring/run.sh [RUNS]        (default 30)
#
# Builds the driver in build-bench/ (Release), unless DRIVER names one already built.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
RUNS=${1:-30}
BUILD=${BUILD:-$ROOT/build-bench}

if [[ -z ${DRIVER:-} ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELTO_BUILD_UI=OFF \
    -DQELTO_BUILD_TESTS=OFF >/dev/null
  ninja -C "$BUILD" -j2 bench_keyring_driver >"$BUILD/bench_keyring_build.log" 2>&1 ||
    { tail -30 "$BUILD/bench_keyring_build.log" >&2; exit 1; }
  DRIVER=$BUILD/bench/keyring/bench_keyring_driver
fi
export DRIVER RUNS

# Runs inside the private set-up: prints "min median max" in milliseconds.
measure='
  set -euo pipefail
  if [[ $QELTO_TEST_SECRET_SERVICE == keyring ]]; then
    printf %s bench-db-secret | secret-tool store --label "qelto_tools db_password" \
      application qelto_tools key db_password
    printf %s bench-ai-secret | secret-tool store --label "qelto_tools ai_api_key" \
      application qelto_tools key ai_api_key
  fi
  unset QELTO_TOOLS_CONFIG QELTO_TOOLS_DB_PASSWORD QELTO_TOOLS_AI_API_KEY
  "$DRIVER" >/dev/null  # warm-up: page cache, not the D-Bus connection (each run is a new process)
  for _ in $(seq "$RUNS"); do "$DRIVER"; done |
    sort -n | awk "{ v[NR] = \$1 } END { printf \"%.2f %.2f %.2f\n\", v[1] / 1e3, v[int((NR + 1) / 2)] / 1e3, v[NR] / 1e3 }"
'
printf '%-34s %8s %8s %8s   (ms, %s fresh processes)\n' "set-up" min median max "$RUNS"
for mode in none bus keyring; do
  read -r lo mid hi < <(tests/support/secret-service.sh run "$mode" -- bash -c "$measure")
  printf '%-34s %8s %8s %8s\n' "$mode" "$lo" "$mid" "$hi"
done
read -r lo mid hi < <(tests/support/secret-service.sh run bus -- bash -c \
  "export QELTO_TOOLS_DB_PASSWORD=x QELTO_TOOLS_AI_API_KEY=y; ${measure/unset QELTO_TOOLS_CONFIG QELTO_TOOLS_DB_PASSWORD QELTO_TOOLS_AI_API_KEY/unset QELTO_TOOLS_CONFIG}")
printf '%-34s %8s %8s %8s\n' "secrets in the environment (base)" "$lo" "$mid" "$hi"

#!/usr/bin/env bash
# Sets up everything, builds, and starts the application.
#
# With a settings file (see README) the application talks to the service as configured. Without
# one it runs the demo: a local stand-in of the work-order service and its AI endpoint, and a
# private PostgreSQL cluster, all on loopback and gone when the window closes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/setup.sh
# shellcheck source=scripts/node-env.sh
source scripts/node-env.sh
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/app qelto_tools qelto_standin

APP=$ROOT/build/app/src/qelto_tools
# Marks the application's processes (not this script's): "立即重启" in the settings view ends the
# process and starts the program anew with the same environment.
RUN_MARK=QELTO_RUN=$$
launch() {
  local status=0
  if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "run: no display found; starting the window under Xvfb (a virtual display, nothing is shown)"
    env "$RUN_MARK" xvfb-run -a -s "-screen 0 1280x800x24" "$APP" || status=$?
  else
    env "$RUN_MARK" "$APP" || status=$?
  fi
  # Keep what this script started (the demo's stand-in and cluster) until the last restarted
  # process has ended too.
  while grep -qsxz "$RUN_MARK" /proc/[0-9]*/environ; do sleep 1; done
  return "$status"
}

config=${QELTO_TOOLS_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/qelto_tools/settings.toml}
if [[ -f $config ]]; then
  echo "run: using the settings in $config"
  launch
  exit
fi

echo "run: no settings file at $config — starting the demo against a LOCAL STAND-IN of the"
echo "     work-order service (and of its AI endpoint) with a private PostgreSQL cluster."
DEMO=$(mktemp -d /tmp/qelto-demo.XXXXXX)
PGDIR=$(mktemp -d /tmp/qelto-demo-pg.XXXXXX)
standin_pid=
cleanup() {
  [[ -n $standin_pid ]] && kill "$standin_pid" 2>/dev/null
  scripts/pg-cluster.sh stop "$PGDIR" >/dev/null 2>&1 || true
  rm -rf "$DEMO" "$PGDIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pg_env=$(scripts/pg-cluster.sh start "$PGDIR" --watch $$)
eval "$pg_env"
QELTO_STANDIN_AI_KEY=$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 39)
export QELTO_STANDIN_AI_KEY
build/app/tests/qelto_standin --ports-file "$DEMO/ports" \
  --account "demo:demo123:演示用户" --cinema "33010101:501:tok501a9f3" \
  --cinema "44030501:502:tok502c7d1" >"$DEMO/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do [[ -f $DEMO/ports ]] && break; sleep 0.1; done
[[ -f $DEMO/ports ]] || { cat "$DEMO/standin.log"; echo "run: the stand-in did not start"; exit 1; }
# shellcheck disable=SC1091
source "$DEMO/ports"

# Whatever the settings view saves during the demo goes to a file of the demo's own, not to the
# user's settings file (whose presence would end the demo for the next run).
export QELTO_TOOLS_CONFIG=$DEMO/settings.toml
(umask 077 && : >"$QELTO_TOOLS_CONFIG")
export QELTO_TOOLS_SERVICE_HOST=qelto.test
export QELTO_TOOLS_AI_HOST=ai.qelto.test
export QELTO_TOOLS_AI_API_KEY=$QELTO_STANDIN_AI_KEY
export QELTO_TOOLS_CA_FILE=$ROOT/tests/fixtures/tls/ca.pem
export QELTO_TOOLS_CONNECT_TO="qelto.test:80:127.0.0.1:$QELTO_STANDIN_HTTP_PORT,qelto.test:443:127.0.0.1:$QELTO_STANDIN_HTTPS_PORT,ai.qelto.test:443:127.0.0.1:$QELTO_STANDIN_HTTPS_PORT"

cat <<'MSG'
run: demo account on the stand-in — user name: demo   password: demo123
     cinema codes known to the stand-in: 33010101, 44030501
     (this is a local stand-in, not the real work-order service)
MSG
launch

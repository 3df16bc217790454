#!/usr/bin/env bash
# A private D-Bus session bus, optionally with a real Secret Service on it (gnome-keyring-daemon,
# its login keyring unlocked with a random password), and private HOME and XDG folders, so that
# tests and benchmarks never touch the keyring or the settings of the person running them.
#
#   secret-service.sh start DIR MODE [--watch PID]
#       MODE is one of
#         keyring   a bus with gnome-keyring-daemon answering as org.freedesktop.secrets
#         bus       a bus on which nothing provides a Secret Service (nor can be activated)
#         none      no session bus at all
#       Prints the environment as `export` lines (eval "$(secret-service.sh start …)"); the same
#       lines go to DIR/env. With --watch, everything is stopped once process PID has ended.
#   secret-service.sh stop DIR
#   secret-service.sh run MODE -- CMD [ARGS…]
#       start in a fresh temporary folder, run CMD with that environment, stop, remove the
#       folder; exits with CMD's status.
#   secret-service.sh gtest TEST_BINARY [ARGS…]
#       for CTest: runs one GoogleTest case in the mode its suite name asks for —
#       WithSecretService* -> keyring, WithoutSecretService* -> bus, anything else -> none.
#
# Every mode exports QELTO_TEST_SECRET_SERVICE=MODE, which the suites check before they save.
set -euo pipefail

MARK=.qelto-secret-service
die() { echo "secret-service: $*" >&2; exit 1; }

stop_all() {
  local dir=$1 pid
  [[ -f $dir/$MARK ]] || return 0
  if [[ -f $dir/pids ]]; then
    # The keyring daemon first, then the bus it is connected to.
    for pid in $(tac "$dir/pids"); do
      kill "$pid" 2>/dev/null || true
    done
    for pid in $(cat "$dir/pids"); do
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    done
  fi
  rm -rf "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/runtime" "$dir/bus.conf" \
    "$dir/bus.address" "$dir/bus.log" "$dir/keyring.log" "$dir/pids" "$dir/env" "$dir/$MARK"
}

name_has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

start_all() {
  local dir=$1 mode=$2 watch=${3:-}
  case $mode in keyring | bus | none) ;; *) die "unknown mode '$mode' (keyring, bus or none)" ;; esac
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [[ -e $dir/$MARK ]] && die "$dir is already in use"
  : >"$dir/$MARK"
  : >"$dir/pids"
  # shellcheck disable=SC2064  # expanded now: $dir is local
  trap "stop_all '$dir'" EXIT
  mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/runtime"
  chmod 700 "$dir/runtime" "$dir/home" "$dir/config" "$dir/data"

  export HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data
  export XDG_CACHE_HOME=$dir/cache XDG_RUNTIME_DIR=$dir/runtime
  local address=""
  if [[ $mode != none ]]; then
    # No <servicedir>: nothing on this bus is started on demand, so in mode "bus" no Secret
    # Service appears even where gnome-keyring is installed.
    cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address >"$dir/bus.address" \
      2>"$dir/bus.log" </dev/null &
    echo $! >>"$dir/pids"
    for _ in $(seq 100); do [[ -s $dir/bus.address ]] && break; sleep 0.05; done
    address=$(head -1 "$dir/bus.address")
    [[ -n $address ]] || { cat "$dir/bus.log" >&2; die "dbus-daemon did not start"; }
    export DBUS_SESSION_BUS_ADDRESS=$address
  fi
  if [[ $mode == keyring ]]; then
    local password
    password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
    # --unlock reads the login keyring's password from standard input (and creates the keyring).
    printf '%s' "$password" |
      gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
    echo $! >>"$dir/pids"
    local up=""
    for _ in $(seq 100); do
      name_has_owner org.freedesktop.secrets && { up=1; break; }
      sleep 0.05
    done
    [[ -n $up ]] || { cat "$dir/keyring.log" >&2; die "gnome-keyring-daemon did not start"; }
  fi
  trap - EXIT

  (
    umask 077
    {
      for v in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR; do
        echo "export $v=${!v}"
      done
      if [[ -n $address ]]; then
        echo "export DBUS_SESSION_BUS_ADDRESS='$address'"
      else
        echo "unset DBUS_SESSION_BUS_ADDRESS"
      fi
      echo "export QELTO_TEST_SECRET_SERVICE=$mode"
    } >"$dir/env"
  )
  cat "$dir/env"

  if [[ -n $watch ]]; then
    setsid bash -c '
      while kill -0 "$1" 2>/dev/null; do sleep 1; done
      "$2" stop "$3"; rmdir "$3" 2>/dev/null || true
    ' secret-service-watch "$watch" "$(readlink -f "$0")" "$dir" </dev/null >/dev/null 2>&1 &
  fi
}

run_in() {
  local mode=$1
  shift
  local dir status=0
  dir=$(mktemp -d /tmp/qelto-secrets.XXXXXX)
  # shellcheck disable=SC2064
  trap "stop_all '$dir'; rmdir '$dir' 2>/dev/null || true" EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  local env
  # Watched as well: a CTest time-out kills this script without a chance to clean up.
  env=$(start_all "$dir" "$mode" $$) || exit 1
  (eval "$env" && exec "$@") || status=$?
  exit "$status"
}

case ${1:-} in
  start)
    [[ $# -ge 3 ]] || die "usage: $0 start DIR MODE [--watch PID]"
    watch=""
    if [[ ${4:-} == --watch ]]; then
      [[ ${5:-} =~ ^[0-9]+$ ]] || die "--watch needs a process id"
      watch=$5
    fi
    start_all "$2" "$3" "$watch"
    ;;
  stop)
    [[ $# -eq 2 ]] || die "usage: $0 stop DIR"
    [[ -d $2 ]] || exit 0
    stop_all "$2"
    ;;
  run)
    [[ $# -ge 4 && $3 == -- ]] || die "usage: $0 run MODE -- CMD [ARGS...]"
    mode=$2
    shift 3
    run_in "$mode" "$@"
    ;;
  gtest)
    [[ $# -ge 2 ]] || die "usage: $0 gtest TEST_BINARY [ARGS...]"
    mode=none
    for a in "${@:2}"; do
      case $a in
        --gtest_list_tests) exec "${@:2}" ;;
        --gtest_filter=WithSecretService*) mode=keyring ;;
        --gtest_filter=WithoutSecretService*) mode=bus ;;
      esac
    done
    run_in "$mode" "${@:2}"
    ;;
  *)
    die "usage: $0 start DIR MODE [--watch PID] | stop DIR | run MODE -- CMD... | gtest BINARY..."
    ;;
esac

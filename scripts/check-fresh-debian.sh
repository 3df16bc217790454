#!/usr/bin/env bash
# Runs the README's two commands on a stock Debian 12, as a new user would: makes a
# `debootstrap --variant=minbase bookworm` root from this machine's Debian mirror, copies a clean
# clone of the committed tree in (the current branch), and this machine's CA certificates and npm
# configuration so that the root reaches the package registries as this machine does, then runs
# ./scripts/test.sh and ./scripts/run.sh inside it under chroot. Not part of the tests: it needs
# root and takes long (expect an hour or more on two cores).
#
#   scripts/check-fresh-debian.sh [ROOT_DIR]   default: a new folder under /var/tmp; removed
#                                              at the end unless KEEP_ROOT=1 (or on failure).
#                                              An existing root is reused (a fresh clone).
#   CHECK_STEPS="run" ...                      only one of the two commands ("test", "run")
#
# run.sh starts a window (under Xvfb inside the root) and only returns once it is closed, so
# the check waits until the window "qelto_tools" is mapped and its web process runs, ends the
# program, and then makes sure run.sh tore its demo down (no process left in the root).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

[[ $(id -u) -eq 0 ]] || { echo "check-fresh-debian: needs root (debootstrap, chroot, mount)"; exit 1; }
command -v debootstrap >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
}

ROOT=${1:-$(mktemp -d /var/tmp/qelto-fresh-debian.XXXXXX)}
ROOT=$(realpath "$ROOT")
[[ $ROOT != / ]] || exit 1
LOG=$ROOT.log
started=$(date +%s)
say() { echo "check-fresh-debian: $*" | tee -a "$LOG"; }

# This machine's Debian mirror: the first source that serves bookworm.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' || true)
if [[ -z $mirror ]]; then
  mirror=$(awk '/^URIs:/ { uri = $2 } /^Suites:/ && / bookworm( |$)/ { print uri; exit }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
fi
security=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
  awk '/^URIs:/ { uri = $2 } /^Suites:/ && /bookworm-security/ { print uri; exit }
       $1 == "deb" && $3 == "bookworm-security" { print $2; exit }' || true)
[[ -n $mirror ]] || { say "no Debian bookworm mirror found in /etc/apt"; exit 1; }

mounted=()
chroot_pids() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$ROOT" ]] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local status=$? pids i
  # Whatever still runs inside the root (a program left by a failed step) ends first.
  mapfile -t pids < <(chroot_pids)
  if ((${#pids[@]})); then
    kill "${pids[@]}" 2>/dev/null || true
    sleep 2
    mapfile -t pids < <(chroot_pids)
    ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
  fi
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  if grep -q " $ROOT/" /proc/mounts; then
    echo "check-fresh-debian: still mounted below $ROOT:" >&2
    grep " $ROOT/" /proc/mounts >&2
    exit 1
  fi
  if ((status == 0)) && [[ ${KEEP_ROOT:-0} != 1 ]]; then
    rm -rf --one-file-system "$ROOT"
  elif ((status != 0)); then
    echo "check-fresh-debian: the root stays for a look: $ROOT (log: $LOG)" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount_in() { # TYPE|--bind SOURCE TARGET
  mkdir -p "$3"
  if [[ $1 == --bind ]]; then mount --bind "$2" "$3"; else mount -t "$1" "$2" "$3"; fi
  mounted+=("$3")
  mount --make-private "$3"
}

if [[ ! -x $ROOT/usr/bin/apt-get ]]; then
  say "debootstrap --variant=minbase bookworm from $mirror into $ROOT"
  debootstrap --variant=minbase bookworm "$ROOT" "$mirror" >>"$LOG" 2>&1 ||
    { tail -20 "$LOG"; say "debootstrap failed"; exit 1; }
fi
{
  echo "deb $mirror bookworm main"
  echo "deb $mirror bookworm-updates main"
  [[ -z $security ]] || echo "deb $security bookworm-security main"
} >"$ROOT/etc/apt/sources.list"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"

# The CA certificates this machine trusts (ca-certificates in the root adds the local ones to its
# bundle when the set-up installs it), and its npm configuration.
mkdir -p "$ROOT/usr/local/share/ca-certificates" "$ROOT/etc/ssl/certs"
cp -a /usr/local/share/ca-certificates/. "$ROOT/usr/local/share/ca-certificates/" 2>/dev/null || true
cp /etc/ssl/certs/ca-certificates.crt "$ROOT/etc/ssl/certs/ca-certificates.crt"
for f in /etc/npmrc /usr/etc/npmrc /root/.npmrc; do
  [[ -f $f ]] && mkdir -p "$ROOT$(dirname "$f")" && cp -a "$f" "$ROOT$f"
done
extra_ca=
if [[ -n ${NODE_EXTRA_CA_CERTS:-} && -f $NODE_EXTRA_CA_CERTS ]]; then
  extra_ca=/usr/local/share/qelto-extra-ca.pem
  cp "$NODE_EXTRA_CA_CERTS" "$ROOT$extra_ca"
fi

# A clean clone of what is committed.
branch=$(git rev-parse --abbrev-ref HEAD)
rm -rf "$ROOT/srv/qelto_tools"
git clone --quiet --no-local --branch "$branch" "$SRC" "$ROOT/srv/qelto_tools"
say "clone of $branch at $(git -C "$ROOT/srv/qelto_tools" rev-parse --short HEAD) in /srv/qelto_tools"

mount_in proc proc "$ROOT/proc"
mount_in sysfs sys "$ROOT/sys"
mount_in --bind /dev "$ROOT/dev"
mount_in --bind /dev/pts "$ROOT/dev/pts"
mount_in tmpfs shm "$ROOT/dev/shm"
chmod 1777 "$ROOT/dev/shm"

in_root() {
  chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${extra_ca:+NODE_EXTRA_CA_CERTS=$extra_ca} "$@"
}

test_status=0 test_line="not run"
if [[ " ${CHECK_STEPS:-test run} " == *" test "* ]]; then
  say "./scripts/test.sh (log: $ROOT/srv/qelto_tools/artifacts, output: $LOG)"
  in_root bash -c 'cd /srv/qelto_tools && ./scripts/test.sh' >>"$LOG" 2>&1 || test_status=$?
  test_line=$(tail -1 "$LOG")
  say "test.sh: $test_line (exit status $test_status)"
fi

web_process_runs() {
  local p
  for p in $(chroot_pids); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep WebKitWebProcess >/dev/null && return 0
  done
  return 1
}

# The demo's program in the root: its process id, once it runs.
demo_app() {
  local p
  for p in $(chroot_pids); do
    if [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$ROOT/srv/qelto_tools/build/app/src/qelto_tools" ]]; then
      echo "$p"
      return 0
    fi
  done
  return 0
}

run_ok=1
if [[ " ${CHECK_STEPS:-test run} " == *" run "* ]]; then
  say "./scripts/run.sh"
  in_root bash -c 'cd /srv/qelto_tools && exec ./scripts/run.sh' >"$ROOT.run.log" 2>&1 &
  run_pid=$!
  app='' window=''
  for _ in $(seq 3600); do # run.sh builds first
    kill -0 "$run_pid" 2>/dev/null || break
    app=$(demo_app)
    if [[ -n $app ]]; then
      display=$({ tr '\0' '\n' <"/proc/$app/environ" | sed -n 's/^DISPLAY=//p'; } 2>/dev/null || true)
      # xvfb-run's display takes the cookie it wrote for the app.
      xauth=$({ tr '\0' '\n' <"/proc/$app/environ" | sed -n 's/^XAUTHORITY=//p'; } 2>/dev/null || true)
      window=$(in_root env XAUTHORITY="$xauth" xwininfo -display "$display" -root -tree 2>/dev/null |
        grep -E '"qelto_tools": \("com.qelto-tools.app" ' | head -1 || true)
      if [[ -n $window ]] &&
        in_root env XAUTHORITY="$xauth" xwininfo -display "$display" -id "$(awk '{print $1}' <<<"$window")" |
        grep 'Map State: IsViewable' >/dev/null && web_process_runs; then
        break
      fi
      window=''
    fi
    sleep 1
  done
  sed 's/^/  run.sh| /' "$ROOT.run.log" | tee -a "$LOG"
  run_ok=0
  if [[ -n $window ]]; then
    sleep 5
    if kill -0 "$app" 2>/dev/null; then
      say "run.sh: window shown and still running after 5 s:$(sed -E 's/^ *0x[0-9a-f]+//' <<<"$window")"
      run_ok=1
    fi
    kill "$app" 2>/dev/null || true # as a closed window would, the demo ends with it
  fi
  [[ -n $window ]] || say "run.sh: no window appeared"
  wait "$run_pid" 2>/dev/null || true
  sleep 2
  left=$(chroot_pids | while read -r p; do cat "/proc/$p/comm" 2>/dev/null || true; done | sort -u | tr '\n' ' ')
  if [[ -n $left ]]; then
    say "run.sh left processes behind: $left"
    run_ok=0
  elif ((run_ok)); then
    say "run.sh: ended with the window; its stand-in and PostgreSQL cluster are gone"
  fi
fi

minutes=$((($(date +%s) - started) / 60))
if ((test_status == 0 && run_ok)); then
  say "PASSED on a fresh Debian 12 root in $minutes min: test.sh \"$test_line\", run.sh showed the window"
else
  say "FAILED after $minutes min (test.sh exit status $test_status, run.sh $( ((run_ok)) && echo fine || echo failed))"
  exit 1
fi

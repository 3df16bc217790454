#!/usr/bin/env bash
# Runs the README's two commands on a stock Debian 12 or Debian 13, as a new user would: makes a
# `debootstrap --variant=minbase RELEASE` root from this machine's Debian mirror, copies a clean
# clone of the committed tree in (the current branch), and this machine's CA certificates and npm
# configuration so that the root reaches the package registries as this machine does, then runs
# ./scripts/test.sh and ./scripts/run.sh inside it under chroot. Then the Debian package that
# test.sh built there goes into a fresh root of each supported release from that one on (a
# package built on Debian 12: Debian 12 and 13; on Debian 13: 13): `apt install ./….deb`,
# and the desktop entry's command, started as a user who is not root under Xvfb with no
# settings, must reach the login view (scripts/check-login-view.mjs, through WebDriver). Not part
# of the tests: it needs root and takes long (expect an hour or more on two cores).
#
#   scripts/check-fresh-debian.sh RELEASE [ROOT_DIR]   RELEASE: bookworm or trixie; ROOT_DIR
#                                              default: a new folder under /var/tmp; removed
#                                              at the end unless KEEP_ROOT=1 (or on failure).
#                                              An existing root is reused (a fresh clone).
#   CHECK_STEPS="test run install" ...         the steps to take (default all three)
#   CHECK_DEB=FILE ...                         install that package instead of the one test.sh
#                                              built in the root
#
# run.sh starts a window (under Xvfb inside the root) and only returns once it is closed, so
# the check waits until the window "qelto_tools" is mapped and its web process runs, ends the
# program, and then makes sure run.sh tore its demo down (no process left in the root). Every
# mount is undone on any exit.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

[[ $(id -u) -eq 0 ]] || { echo "check-fresh-debian: needs root (debootstrap, chroot, mount)"; exit 1; }
command -v debootstrap >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
}

RELEASES=(bookworm trixie)
declare -A NUMBER=([bookworm]=12 [trixie]=13)
RELEASE=${1:-}
[[ -n $RELEASE && -n ${NUMBER[$RELEASE]:-} ]] ||
  { echo "usage: scripts/check-fresh-debian.sh bookworm|trixie [ROOT_DIR]"; exit 2; }
ROOT=${2:-$(mktemp -d "/var/tmp/qelto-fresh-$RELEASE.XXXXXX")}
ROOT=$(realpath "$ROOT")
[[ $ROOT != / ]] || exit 1
# The root's / as a system's is: mktemp makes the folder owner-only, and the tests' users (the
# postgres user, the user the tests run as) could then reach nothing inside.
chmod 755 "$ROOT"
LOG=$ROOT.log
started=$(date +%s)
say() { echo "check-fresh-debian: $*" | tee -a "$LOG"; }

# This machine's Debian mirror (the first source that serves a supported release) and its
# security mirror; the roots of every release come from them.
suites='bookworm|trixie'
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  awk -v s="^($suites)\$" '$1 == "deb" && $3 ~ s { print $2; exit }' || true)
if [[ -z $mirror ]]; then
  mirror=$(awk -v s=" ($suites)( |\$)" '/^URIs:/ { uri = $2 } /^Suites:/ && $0 ~ s { print uri; exit }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
fi
security=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
  awk -v s="($suites)-security" '/^URIs:/ { uri = $2 } /^Suites:/ && $0 ~ s { print uri; exit }
       $1 == "deb" && $3 ~ s { print $2; exit }' || true)
[[ -n $mirror ]] || { say "no Debian mirror of a supported release found in /etc/apt"; exit 1; }

mounted=()
roots=("$ROOT") # every root this check made or uses; the install roots join it
# The processes running inside root $1 (default: the build root).
chroot_pids() {
  local p want=${1:-$ROOT}
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$want" ]] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local status=$? pids i r
  # Whatever still runs inside a root (a program left by a failed step) ends first.
  for r in "${roots[@]}"; do
    mapfile -t pids < <(chroot_pids "$r")
    if ((${#pids[@]})); then
      kill "${pids[@]}" 2>/dev/null || true
      sleep 2
      mapfile -t pids < <(chroot_pids "$r")
      ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
    fi
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  for r in "${roots[@]}"; do
    if grep -q " $r/" /proc/mounts; then
      echo "check-fresh-debian: still mounted below $r:" >&2
      grep " $r/" /proc/mounts >&2
      status=1
    fi
  done
  ((status == 0)) || { echo "check-fresh-debian: the roots stay for a look: ${roots[*]} (log: $LOG)" >&2; exit "$status"; }
  if [[ ${KEEP_ROOT:-0} != 1 ]]; then
    for r in "${roots[@]}"; do rm -rf --one-file-system "$r"; done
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

# A root of release $2 in $1 (kept when it is there already), with that release's sources.
make_root() {
  local dir=$1 release=$2
  if [[ ! -x $dir/usr/bin/apt-get ]]; then
    say "debootstrap --variant=minbase $release from $mirror into $dir"
    debootstrap --variant=minbase "$release" "$dir" "$mirror" >>"$LOG" 2>&1 ||
      { tail -20 "$LOG"; say "debootstrap failed"; exit 1; }
  fi
  {
    echo "deb $mirror $release main"
    echo "deb $mirror $release-updates main"
    [[ -z $security ]] || echo "deb $security $release-security main"
  } >"$dir/etc/apt/sources.list"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
}
make_root "$ROOT" "$RELEASE"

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

mount_root() {
  mount_in proc proc "$1/proc"
  mount_in sysfs sys "$1/sys"
  mount_in --bind /dev "$1/dev"
  mount_in --bind /dev/pts "$1/dev/pts"
  mount_in tmpfs shm "$1/dev/shm"
  chmod 1777 "$1/dev/shm"
}
mount_root "$ROOT"

# Runs a command as root inside root $1.
in_dir() {
  local dir=$1
  shift
  chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${extra_ca:+NODE_EXTRA_CA_CERTS=$extra_ca} "$@"
}
in_root() { in_dir "$ROOT" "$@"; }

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

# The package test.sh built, installed into a fresh root of each supported release from the
# build's own on (a Debian 12 build: both) as a user
# installs a downloaded package, then started as the desktop entry says by a user who is not
# root, under Xvfb, with no settings: the login view must show (WebDriver, as the package test
# checks it). The check's own tools come after the package: xvfb, WebKitWebDriver and a Node.js
# (the project's pinned one when the build root fetched it, else the release's).
install_ok=1 install_lines=()
if [[ " ${CHECK_STEPS:-test run install} " == *" install "* ]]; then
  install_ok=0
  deb=${CHECK_DEB:-$(ls "$ROOT"/srv/qelto_tools/dist/qelto-tools_*.deb 2>/dev/null | head -1 || true)}
  [[ -z $deb ]] || deb=$(realpath "$deb")
  if [[ -z $deb ]]; then
    say "install: no package in $ROOT/srv/qelto_tools/dist (test.sh builds it)"
  else
    say "install: $(basename "$deb"): $(dpkg-deb --field "$deb" Depends)"
    install_ok=1
    for target in "${RELEASES[@]}"; do
      # A package installs on the release it was built on and on later ones (one built on Debian
      # 13 needs its C library, 2.38): from the build's release on.
      ((NUMBER[$target] >= NUMBER[$RELEASE])) || continue
      dir=$ROOT.install-$target
      roots+=("$dir")
      rm -rf --one-file-system "$dir"
      make_root "$dir" "$target"
      mount_root "$dir"
      cp "$deb" "$dir/tmp/"
      line="Debian ${NUMBER[$target]} ($target): "
      if ! in_dir "$dir" bash -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/$(basename "$deb")" >>"$LOG" 2>&1; then
        line+="apt install failed"
        install_ok=0
      else
        tools=(xvfb xauth x11-utils webkit2gtk-driver)
        mkdir -p "$dir/srv/check/scripts" "$dir/srv/check/tests/e2e"
        cp "$ROOT/srv/qelto_tools/scripts/check-login-view.mjs" "$dir/srv/check/scripts/"
        cp -r "$ROOT/srv/qelto_tools/tests/e2e/lib" "$dir/srv/check/tests/e2e/"
        node_dir=/usr/bin
        if [[ -x $ROOT/srv/qelto_tools/.tools/node/bin/node ]]; then
          cp -a "$ROOT/srv/qelto_tools/.tools/node" "$dir/opt/check-node"
          node_dir=/opt/check-node/bin
        else
          tools+=(nodejs)
        fi
        chmod 1777 "$dir/tmp"
        if ! in_dir "$dir" bash -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${tools[*]} && useradd --create-home desk" >>"$LOG" 2>&1; then
          line+="installed, but the check's tools (${tools[*]}) or its user could not be set up"
          install_ok=0
        elif out=$(timeout 300 chroot "$dir" /usr/bin/env -i LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
          runuser -u desk -- env HOME=/home/desk LANG=C.UTF-8 PATH="$node_dir:/usr/local/bin:/usr/bin:/bin" \
          node /srv/check/scripts/check-login-view.mjs 2>&1); then
          line+="installed; $(tail -1 <<<"$out")"
        else
          line+="installed, but: $(grep -m1 'check-login-view: FAILED\|Error' <<<"$out" || tail -1 <<<"$out")"
          install_ok=0
        fi
        sed 's/^/  check-login-view| /' <<<"$out" >>"$LOG"
      fi
      say "install: $line"
      install_lines+=("$line")
    done
  fi
fi

minutes=$((($(date +%s) - started) / 60))
steps=${CHECK_STEPS:-test run install}
done_list=()
[[ " $steps " != *" test "* ]] || done_list+=("test.sh \"$test_line\"")
[[ " $steps " != *" run "* ]] || done_list+=("run.sh showed the window")
if [[ " $steps " == *" install "* ]]; then
  on=()
  for l in "${install_lines[@]}"; do on+=("${l%%:*}"); done
  done_list+=("the package it built installed and reached the login view on $(IFS=,; echo "${on[*]}" | sed 's/,/ and /g')")
fi
if ((test_status == 0 && run_ok && install_ok)); then
  say "PASSED on a fresh Debian ${NUMBER[$RELEASE]} ($RELEASE) root in $minutes min: $(IFS=';'; echo "${done_list[*]}" | sed 's/;/, /g')"
else
  say "FAILED on Debian ${NUMBER[$RELEASE]} ($RELEASE) after $minutes min (test.sh exit status $test_status, run.sh $( ((run_ok)) && echo fine || echo failed), install $( ((install_ok)) && echo fine || echo failed))"
  exit 1
fi

#!/usr/bin/env bash
# Installs what the build, the application and the tests need on Debian 12, skipping what is
# already there: Debian packages (as root, or through sudo) and the page's npm packages.
# With --fuzz also clang 16 and its libFuzzer runtime (for scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev libssl-dev libpq-dev
  libmodest-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev googletest
  nodejs npm
  postgresql-15 postgresql-client-15
  xvfb xauth x11-utils webkit2gtk-driver fonts-wqy-microhei openssl ca-certificates
  libsecret-1-dev gnome-keyring dbus-daemon libglib2.0-bin libsecret-tools
)

if [[ ${1:-} == --fuzz ]]; then PACKAGES+=(clang-16 libclang-rt-16-dev); fi

missing=()
for p in "${PACKAGES[@]}"; do
  # A machine that already has Node.js from elsewhere keeps it.
  if [[ $p == nodejs || $p == npm ]] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages of the page, pinned by package-lock.json.
if [[ ! -d ui/node_modules ]] || [[ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]]; then
  echo "setup: installing the page's npm packages"
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
fi

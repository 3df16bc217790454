#!/usr/bin/env bash
# Builds the Debian package dist/qelto-tools_<version>_<arch>.deb from a clean Release build
# (build/package is made afresh), with Debian's hardening flags and Depends computed by
# dpkg-shlibdeps from the executable's shared libraries.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# shellcheck source=scripts/node-env.sh
source scripts/node-env.sh

B=build/package
rm -rf "$B"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS=$(dpkg-buildflags --get CFLAGS) CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS) \
  CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS) LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
# CMake reads CPPFLAGS only through the compile flags.
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELTO_PACKAGE=ON \
  -DQELTO_BUILD_TESTS=OFF -DQELTO_BUILD_BENCH=OFF >/dev/null
ninja -C "$B" -j "${JOBS:-$(nproc)}"
(cd "$B" && cpack -G DEB >cpack.log) || { cat "$B/cpack.log"; exit 1; }

mkdir -p dist
deb=$(ls "$B"/qelto-tools_*.deb)
rm -f dist/qelto-tools_*.deb
cp "$deb" dist/
echo "package: dist/$(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb --field "dist/$(basename "$deb")" Depends | sed 's/^/package: Depends: /'

# shellcheck shell=bash
# The clang the fuzz targets are built with (sourced by setup.sh and fuzz.sh): the release's own
# clang (the version its `clang` package stands for) when that is 16 or later, else clang 16
# (Debian 12's own is 14, too old for this code; Debian 13's is 19). Prints the version, or fails
# when the package lists do not know it.
fuzz_clang_version() {
  local v
  v=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1)
  [[ -n $v ]] || return 1
  ((v >= 16)) || v=16
  apt-cache show "clang-$v" "libclang-rt-$v-dev" >/dev/null 2>&1 || return 1
  echo "$v"
}

#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each for SECONDS (default 60), one after the other, starting from its committed seed
# corpus; what a run finds is kept under artifacts/fuzz/, the committed corpus is left as it is.
# Prints one line per target: runs, coverage, result. Fails on any crash, leak, sanitizer
# report, input slower than 1 s or memory above 2 GiB.
#
#   scripts/fuzz.sh [SECONDS]          every target
#   FUZZ_TARGETS="scraper settings" scripts/fuzz.sh 600
#   FUZZ_NICE=19 ...                   run at that niceness (default 10)
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-60}
JOBS=${JOBS:-$(nproc)}
OUT=$ROOT/artifacts/fuzz
BUILD=$ROOT/build/fuzz
mkdir -p "$OUT"

scripts/setup.sh --fuzz >/dev/null || { echo "fuzz: set-up failed"; exit 1; }

# The clang the set-up installed for it.
# shellcheck source=scripts/fuzz-clang.sh
source scripts/fuzz-clang.sh
CLANG=$(fuzz_clang_version) && command -v "clang++-$CLANG" >/dev/null ||
  { echo "fuzz: no clang for the fuzz targets (scripts/setup.sh --fuzz installs it)"; exit 1; }

echo "fuzz: building (clang $CLANG, libFuzzer)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="clang-$CLANG" -DCMAKE_CXX_COMPILER="clang++-$CLANG" -DQELTO_FUZZ=ON \
  -DQELTO_BUILD_UI=OFF -DQELTO_BUILD_TESTS=OFF -DQELTO_BUILD_BENCH=OFF >"$OUT/configure.log" 2>&1 &&
  ninja -C "$BUILD" -j "$JOBS" >"$OUT/build.log" 2>&1 ||
  { tail -40 "$OUT/build.log" "$OUT/configure.log" 2>/dev/null; echo "fuzz: build failed"; exit 1; }

# The dictionary each target reads, when it has one.
dictionary() {
  case $1 in
    scraper) echo fuzz/dict/html.dict ;;
    ai_answer | service_answer) echo fuzz/dict/json.dict ;;
    *) [[ -f fuzz/dict/$1.dict ]] && echo "fuzz/dict/$1.dict" ;;
  esac
}

all_targets=$(cd "$BUILD/fuzz" && ls fuzz_* | sed 's/^fuzz_//')
targets=${FUZZ_TARGETS:-$all_targets}
symbolizer=$(command -v "llvm-symbolizer-$CLANG" || command -v llvm-symbolizer || true)
# fuzz/asan.supp: faults in a library's own code, each with its input in the corpus.
export ASAN_OPTIONS=detect_leaks=1:suppressions=$PWD/fuzz/asan.supp${symbolizer:+:external_symbolizer_path=$symbolizer}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}
failed=0
for target in $targets; do
  work=$OUT/$target
  rm -rf "$work/corpus"
  mkdir -p "$work/corpus"
  dict=$(dictionary "$target")
  log=$work/run.log
  # The new inputs go to a scratch folder; the committed seeds are only read.
  nice -n "${FUZZ_NICE:-10}" "$BUILD/fuzz/fuzz_$target" "$work/corpus" "fuzz/corpus/$target" \
    -max_total_time="$SECONDS_EACH" -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" ${dict:+-dict=$dict} >"$log" 2>&1
  rc=$?
  runs=$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' | tail -1)
  [[ -z $runs ]] && runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  if ((rc == 0)); then
    result=ok
  else
    failed=$((failed + 1))
    why=$(grep -m1 -oE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer): [a-z-]+[^ ]*|runtime error: .*|ALARM: .*|out-of-memory.*|deadly signal' "$log")
    result="FAILED (${why:-exit status $rc}; $log)"
  fi
  echo "fuzz: $target: ${runs:-0} runs, ${cov:-cov: ?}, $result"
done
((failed == 0))

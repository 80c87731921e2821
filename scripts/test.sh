#!/usr/bin/env bash
# Runs every test: set-up, Release build + unit tests, ASan/UBSan build + unit tests,
# ThreadSanitizer build + the tests labelled "tsan" (threads, locks, forks), bounded fuzz
# runs (clang/libFuzzer) and the Python tests of the stand-in services.
# VORN_SKIP_SANITIZE=1 / VORN_SKIP_TSAN=1 / VORN_SKIP_FUZZ=1 skip those stages (for quick
# local runs only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=${VORN_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vorn-ccache}
# Paths relative to the build folder, so clones in other folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export CTEST_OUTPUT_ON_FAILURE=1
status=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# Runs a test stage, keeping its output for the closing tally.
stage() {
  "$@" 2>&1 | tee -a "$summary"
  return "${PIPESTATUS[0]}"
}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== release build and unit tests"
configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
stage ctest --test-dir build/release -j "$jobs" -L unit || status=1

if [[ "${VORN_SKIP_SANITIZE:-0}" != 1 ]]; then
  echo "== ASan+UBSan build and unit tests"
  configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BENCH=OFF
  cmake --build build/asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    stage ctest --test-dir build/asan -j "$jobs" -L unit || status=1
fi

if [[ "${VORN_SKIP_TSAN:-0}" != 1 ]]; then
  echo "== ThreadSanitizer build and the tests labelled tsan"
  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_BENCH=OFF
  # Only the test programs of the labelled folders are built (target tsan_tests).
  if cmake --build build/tsan -j "$jobs" --target tsan_tests; then
    TSAN_OPTIONS=die_after_fork=0:halt_on_error=1:second_deadlock_stack=1 \
      stage ctest --test-dir build/tsan -j "$jobs" -L tsan || status=1
  else
    status=1
  fi
fi

if [[ "${VORN_SKIP_FUZZ:-0}" != 1 ]]; then
  echo "== fuzzers (bounded)"
  configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_TESTS=OFF -DVORN_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build/fuzz -j "$jobs"
  stage ctest --test-dir build/fuzz -j "$jobs" -L fuzz --no-tests=ignore || status=1
fi

if [[ -d services/tests ]]; then
  echo "== stand-in services"
  stage /usr/bin/python3 -m pytest services/tests -q -p no:cacheprovider || status=1
fi

# One closing line over every stage: ctest's "failed out of N" lines and pytest's summary.
passed=0 failed=0
while read -r f n; do
  failed=$((failed + f)); passed=$((passed + n - f))
done < <(sed -nE 's/.* tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$summary")
# pytest's closing line, e.g. "1 failed, 11 passed, 2 skipped in 0.52s".
pyline=$(grep -E '[0-9]+ (passed|failed|errors?)\b.* in [0-9.]+s' "$summary" | tail -n 1 || true)
count() { { grep -Eo "[0-9]+ $1" <<<"$pyline" || true; } | awk '{s+=$1} END {print s+0}'; }
pp=$(count passed)
pf=$(( $(count failed) + $(count 'errors?') ))
echo
echo "all stages: $((passed + pp)) passed, $((failed + pf)) failed"
exit $status

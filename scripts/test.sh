#!/usr/bin/env bash
# Runs every test: set-up, Release build + unit tests, ASan/UBSan build (clang) + unit tests
# and bounded fuzz runs (libFuzzer) in the same tree, ThreadSanitizer build + the tests
# labelled "tsan" (threads, locks, forks), the Python tests of the stand-in services and the
# end-to-end tier (e2e/: the bundled sample through pytest --vorn, on the Release build).
# VORN_SKIP_SANITIZE=1 / VORN_SKIP_TSAN=1 / VORN_SKIP_FUZZ=1 skip those stages (for quick
# local runs only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
run_t0=$(date +%s)
stage_t0=$run_t0
bash scripts/setup.sh

jobs=${VORN_JOBS:-$(nproc)}
# Test stages run one test more than there are cores: many tests wait on processes, sockets
# and timers, and on 2 cores ctest's -j 2 left a third of the time idle.
test_jobs=$((jobs + 1))
# The end-to-end tier's files in parallel (pytest-xdist, a file to a worker: its module
# fixtures hold a project and a daemon), as many as cores, at most 4.
e2e_workers=$(( jobs > 4 ? 4 : jobs ))
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vorn-ccache}
# Paths relative to the build folder, so clones in other folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export CTEST_OUTPUT_ON_FAILURE=1
status=0
summary=$(mktemp)
# The selection histories' Python side (a Git history and a pytest run per commit, a third of
# the sanitizer stage's largest tests) is the same for every tree: each is built once per run
# and copied after (engine/run/tests/projects/history.py --cache).
history_cache=
if [[ -z ${VORN_HISTORY_CACHE:-} ]]; then
  history_cache=$(mktemp -d)
  export VORN_HISTORY_CACHE=$history_cache
fi
trap 'rm -f "$summary" "${cpu_file:-}"; [[ -z $history_cache ]] || rm -rf "$history_cache"' EXIT

flaky=()
broken=()

# Wall-time budgets per stage, in seconds: each stage's figure from a fresh clone on 2 cores
# with an empty compiler cache (2026-12-18, three such runs side by side on one machine), a
# quarter on top (docs/BENCHMARKS.md, "CI stages"). A change that makes a stage much slower
# fails its own submission, not a later
# one's time-out. A stage over its budget fails the run with a line naming it;
# VORN_NO_BUDGETS=1 turns the guard off for local runs on slower machines. Set-up has none:
# its time is what the machine lacks (packages, interpreters), not what a change costs.
declare -A budget=(
  [release.build]=1250 [release.tests]=850
  [asan.build]=1260 [asan.tests]=1170
  [fuzz.run]=280
  [tsan.build]=600 [tsan.tests]=550
  [services]=240 [e2e]=740 [floor]=120
)
timings=()
over=()
# The budgets hold for the machine they were measured on. A slower one stretches them by how
# much slower it is at what the stages spend their time on: a compile of a fixed file on one
# core, and forked children writing the pages they share (copy-on-write faults, which cost 10
# times more on some virtual machines). Best of three each, against this machine's figures; a
# faster machine keeps the budgets as they are.
probe_ref_compile_ms=1100 probe_ref_fork_ms=310
budget_scale=100  # percent
probe_machine() {
  local dir best_c=0 best_f=0 i t0 ms
  dir=$(mktemp -d)
  cat >"$dir/probe.cpp" <<'CPP'
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>
int main(int argc, char** argv) {
  std::map<std::string, std::vector<int>> m;
  std::unordered_map<int, std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    m[s.substr(0, s.find('='))].push_back(static_cast<int>(s.size()));
    std::sort(m[s].begin(), m[s].end());
    names[i] = s;
  }
  return static_cast<int>(m.size() + names.size());
}
CPP
  for i in 1 2 3; do
    t0=$(date +%s%N)
    g++ -std=c++20 -O1 -c "$dir/probe.cpp" -o "$dir/probe.o" 2>/dev/null || { rm -rf "$dir"; return 0; }
    ms=$(( ($(date +%s%N) - t0) / 1000000 ))
    (( best_c == 0 || ms < best_c )) && best_c=$ms
    ms=$(/usr/bin/python3 -c '
import os, time
buf = bytearray(32 << 20)
for i in range(0, len(buf), 4096): buf[i] = 1
t = time.perf_counter()
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        for i in range(0, len(buf), 4096): buf[i] = 2
        os._exit(0)
    os.waitpid(pid, 0)
print(int((time.perf_counter() - t) * 1000))') || ms=0
    (( best_f == 0 || ms < best_f )) && best_f=$ms
  done
  rm -rf "$dir"
  local c=$(( best_c * 100 / probe_ref_compile_ms )) f=$(( best_f * 100 / probe_ref_fork_ms ))
  budget_scale=$(( c > f ? c : f ))
  (( budget_scale >= 100 )) || budget_scale=100
  echo "machine probe: a compile ${best_c} ms (budgets' machine ${probe_ref_compile_ms}), forked writes ${best_f} ms (${probe_ref_fork_ms}): budgets at ${budget_scale}%"
}
# CPU seconds (user + system) of every finished child of this shell so far, into cpu: a
# stage's CPU is what a machine with fewer cores has to spend on it. (The builtin must run in
# this shell: in a pipe or $(...) it would report a subshell's children.)
cpu_file=$(mktemp)
cpu=0
read_cpu() {
  times >"$cpu_file"
  cpu=$(tail -1 "$cpu_file" | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); sub("s", "", a[2]); s += a[1] * 60 + a[2] } printf "%d", s }')
}
stage_cpu0=0
begin() { stage_t0=$(date +%s); read_cpu; stage_cpu0=$cpu; }
# Records the stage's wall and CPU time against its budget.
end() {  # name
  read_cpu
  local t=$(( $(date +%s) - stage_t0 )) b=$(( ${budget[$1]:-0} * budget_scale / 100 )) c=$(( cpu - stage_cpu0 ))
  timings+=("$(printf '%-14s %5ss  cpu %6ss  (budget %ss)' "$1" "$t" "$c" "$b")")
  if (( b > 0 && t > b )) && [[ "${VORN_NO_BUDGETS:-0}" != 1 ]]; then
    over+=("$1 took ${t}s, over its budget of ${b}s")
  fi
}

# Runs a test stage, keeping its output for the closing tally.
stage() {
  "$@" 2>&1 | tee -a "$summary"
  return "${PIPESTATUS[0]}"
}

# Runs a ctest stage (build dir, ctest args...). Tests that fail are run once more, one at a
# time: a test that passes then is reported as flaky by name, one that fails again fails the
# stage. Both lists close the run, so a failure is never hidden in a long log.
ctest_stage() {
  local dir=$1; shift
  local out
  out=$(mktemp)
  ctest --test-dir "$dir" "$@" 2>&1 | tee "$out" | tee -a "$summary"
  local rc=${PIPESTATUS[0]}
  if [[ $rc == 0 ]]; then rm -f "$out"; return 0; fi
  local failed_names
  failed_names=$(sed -nE '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p' "$out")
  rm -f "$out"
  [[ -n $failed_names ]] || return "$rc"
  echo "== running the failed tests of $dir once more, one at a time"
  local name again=0
  for name in $failed_names; do
    if ctest --test-dir "$dir" -R "^${name//./\\.}\$" --output-on-failure; then
      flaky+=("$dir: $name")
    else
      broken+=("$dir: $name"); again=1
    fi
  done
  return $again
}

# With VORN_PRUNE_TREES=1 (CI sets it) a sanitizer or fuzzer tree is removed once its stage
# is over: the trees together outgrow the disk of a CI machine, and no later stage reads them.
prune_tree() {  # dir
  if [[ "${VORN_PRUNE_TREES:-0}" == 1 ]]; then rm -rf "$1" || true; fi
}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

end setup
probe_machine

echo "== release build and unit tests"
begin
# The benchmark programs are built for measuring, not testing: CI leaves them out
# (VORN_BUILD_BENCH=OFF, a tenth of the Release build's compile time).
configure build/release -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH="${VORN_BUILD_BENCH:-ON}"
cmake --build build/release -j "$jobs"
end release.build; begin
ctest_stage build/release -j "$test_jobs" -L unit || status=1
end release.tests

if [[ "${VORN_SKIP_SANITIZE:-0}" != 1 ]]; then
  # One clang tree for the unit tests under ASan+UBSan and for the fuzzers: clang compiles the
  # unoptimised, instrumented engine in about half GCC's time, and the fuzzers link the
  # libraries the tests use (docs/BENCHMARKS.md, "CI stages").
  echo "== ASan+UBSan build (clang), unit tests and bounded fuzz runs"
  begin
  fuzz=ON
  [[ "${VORN_SKIP_FUZZ:-0}" == 1 ]] && fuzz=OFF
  # A tree configured by another compiler cannot be switched in place.
  if [[ -f build/asan/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' build/asan/CMakeCache.txt; then
    rm -rf build/asan
  fi
  configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_FUZZ=$fuzz -DVORN_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build/asan -j "$jobs"
  end asan.build; begin
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest_stage build/asan -j "$test_jobs" -L unit || status=1
  end asan.tests
  if [[ $fuzz == ON ]]; then
    begin
    ctest_stage build/asan -j "$jobs" -L fuzz || status=1
    end fuzz.run
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
  prune_tree build/asan
fi

if [[ "${VORN_SKIP_TSAN:-0}" != 1 ]]; then
  echo "== ThreadSanitizer build and the tests labelled tsan"
  begin
  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_BENCH=OFF
  # Only the test programs of the labelled folders are built (target tsan_tests).
  if cmake --build build/tsan -j "$jobs" --target tsan_tests; then
    end tsan.build; begin
    TSAN_OPTIONS=die_after_fork=0:halt_on_error=1:second_deadlock_stack=1 \
      ctest_stage build/tsan -j "$test_jobs" -L tsan || status=1
    end tsan.tests
  else
    end tsan.build
    status=1
  fi
  prune_tree build/tsan
fi

if [[ -d services/tests ]]; then
  echo "== stand-in services"
  begin
  # Most of these tests wait on sockets and child processes: side by side they take half the
  # time. The soak test times the daemon's health checks under its own load, so it runs alone.
  stage /usr/bin/python3 -m pytest services/tests -q -p no:cacheprovider -n "$e2e_workers" \
    --deselect services/tests/test_soak.py || status=1
  stage /usr/bin/python3 -m pytest services/tests/test_soak.py -q -p no:cacheprovider || status=1
  end services
fi

if [[ -d e2e ]]; then
  echo "== end-to-end tier (the bundled sample)"
  # A HOME of its own, so nothing touches the user's ~/.vorn; each job in it has its own again.
  begin
  e2e_home=$(mktemp -d)
  PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv} HOME=$e2e_home VORN_BUILD_DIR=$root/build/release \
    stage /usr/bin/python3 -m pytest e2e -q -rs -p no:cacheprovider -n "$e2e_workers" --dist loadfile || status=1
  rm -rf "$e2e_home" || true
  end e2e
  echo "== the floor of a small project (a no-change rerun against pytest --version, same session)"
  begin
  stage /usr/bin/python3 bench/e2e/floor.py build/release || status=1
  end floor
fi

# One closing line over every stage: ctest's "failed out of N" lines and pytest's summary.
passed=0 failed=0
while read -r f n; do
  failed=$((failed + f)); passed=$((passed + n - f))
done < <(sed -nE 's/.* tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$summary")
# pytest's closing line of every pytest stage, e.g. "1 failed, 11 passed, 2 skipped in 0.52s"
# (anchored, so the output of a pytest run quoted in a failure message is not counted).
pylines=$(grep -E '^(=+ )?[0-9]+ (passed|failed|errors?|skipped|deselected|xfailed|xpassed|warnings?)\b.* in [0-9.]+s( \([0-9:]+\))?( =+)?$' "$summary" || true)
# (A count with no match is 0: under pipefail an empty grep must not end the script.)
count() { { grep -Eo "(^|, |= )[0-9]+ $1\b" <<<"$pylines" || true; } | { grep -Eo '[0-9]+' || true; } |
  awk '{s+=$1} END {print s+0}'; }
pp=$(count passed)
pf=$(( $(count failed) + $(count 'errors?') ))
echo
for t in "${flaky[@]}"; do echo "flaky (failed, then passed alone): $t"; done
for t in "${broken[@]}"; do echo "FAILED (twice): $t"; done
if [[ $status != 0 && ${#broken[@]} == 0 ]]; then echo "a stage failed (see its output above)"; fi
echo "all stages: $((passed + pp)) passed, $((failed + pf)) failed on the first run, ${#flaky[@]} of them passed alone"
echo "wall and CPU time per stage ($jobs jobs):"
for t in "${timings[@]}"; do echo "  $t"; done
echo "  total          $(( $(date +%s) - run_t0 ))s"
for t in "${over[@]}"; do echo "OVER BUDGET: $t"; done
if ((${#over[@]})); then status=1; fi
exit $status

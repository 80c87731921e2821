#!/usr/bin/env bash
# Whole runs of generated suites (bench/e2e/gen_suite.py): `pytest --vorn` against plain pytest
# and pytest-xdist, with hyperfine, as same-run ratios. Not part of CI.
#   bench/e2e/suite_runs.sh BUILD_DIR trivial [SMALL LARGE]    (default 500 5000)
#       trivial tests, 10 per module, at two sizes: the per-test slope of
#       `--vorn --vorn-workers 1` minus plain pytest's, as a multiple of plain's (target <= 0.4)
#   bench/e2e/suite_runs.sh BUILD_DIR timed [TESTS MODULES]     (default 3000 200)
#       tests of ~10 ms: full run with probes, 1 worker / plain pytest (target <= 1.05);
#       4 workers / `pytest -n 4` (target <= 1.05); the no-change rerun
#       (`--vorn-skip-redundant`, collection included) / the 1-worker full run (target <= 0.15)
# BUILD_DIR is a Release build tree holding py/j4/cp3XX/j4.cpython-*.so for /usr/bin/python3;
# it is only read: the wheel around that module goes into a throw-away environment. Each run of
# the script has a HOME of its own whose daemon.yaml names free ports; the first engine run
# starts the stand-in daemon, which is stopped (`qk daemon down`) on exit.
# RUNS (default 5 trivial, 3 timed) sets hyperfine's runs per command; KEEP=1 keeps the work dir.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[[ $# -ge 2 ]] || usage
build=$(cd "$1" && pwd) mode=$2
shift 2
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/packages/py_j4.txt)" >&2; exit 1; }
py=/usr/bin/python3
"$py" -c 'import xdist' 2>/dev/null || { echo "pytest-xdist is not installed (scripts/packages/orchestration.txt)" >&2; exit 1; }
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
so=$(ls "$build"/py/j4/"$tag"/j4.cpython-*.so 2>/dev/null | head -1)
[[ -n "$so" ]] || { echo "no extension module for $tag in $build/py/j4" >&2; exit 1; }

work=$(mktemp -d /tmp/vorn-suite-runs.XXXXXX)
qk=$root/services/bin/qk
cleanup() {
  HOME=$work/home "$qk" daemon down >/dev/null 2>&1 || true
  [[ "${KEEP:-0}" == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# The engine's environment: the wheel in a venv over Debian's site packages (pytest, xdist).
"$py" -m venv --system-site-packages "$work/venv" >/dev/null
wheel=$("$py" "$root/scripts/build_wheel.py" --module "$so" --out "$work/wheel")
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check --no-index --no-deps "$wheel"
mkdir -p "$work/home"
"$py" "$root/e2e/vorn_runs.py" daemon-yaml "$work/home"
for v in $(env | grep -oE '^(VORN|PYTEST|COVERAGE)[A-Za-z0-9_]*' || true); do unset "$v"; done
unset BAGGAGE PYTHONPATH
# The engine finds the daemon's launcher (qk) on PATH.
export HOME=$work/home PYTHONDONTWRITEBYTECODE=1 PATH=$work/venv/bin:$root/services/bin:$PATH

plain="$py -m pytest -q -p no:cacheprovider"
vorn="$work/venv/bin/python -m pytest -q -p no:cacheprovider --vorn"

# check DIR EXPECTED CMD...: one run of CMD in DIR must pass and report EXPECTED passed tests
# (0: none ran); it also starts the daemon and warms the caches.
check() {
  local dir=$1 want=$2 out rc=0
  shift 2
  out=$(cd "$dir" && "$@" 2>&1) || rc=$?
  local got
  got=$(sed 's/\x1b\[[0-9;]*m//g' <<<"$out" | grep -oE '[0-9]+ passed' | tail -1 | grep -oE '[0-9]+' || echo 0)
  if [[ $want == 0 && $rc == 5 ]]; then rc=0; fi
  if [[ $rc != 0 || $got != "$want" ]]; then
    echo "check failed (exit $rc, $got passed, $want expected): $*" >&2
    tail -40 <<<"$out" >&2
    exit 1
  fi
}

# time NAME DIR CMD: hyperfine's mean of CMD run in DIR, exported to $work/NAME.json
time_it() {
  local name=$1 dir=$2 cmd=$3
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/$name.json" -n "$name" "cd $dir && $cmd" >&2
}

mean() { "$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/$1.json"; }

echo "load before: $(cat /proc/loadavg) on $(nproc) cores"
case $mode in
  trivial)
    small=${1:-500} large=${2:-5000} runs=${RUNS:-5}
    for n in "$small" "$large"; do
      "$py" "$root/bench/e2e/gen_suite.py" "$work/t$n" --tests "$n" --modules $(( (n + 9) / 10 ))
      check "$work/t$n" "$n" $plain
      check "$work/t$n" "$n" $vorn --vorn-workers 1
      time_it "plain$n" "$work/t$n" "$plain"
      time_it "vorn$n" "$work/t$n" "$vorn --vorn-workers 1"
    done
    "$py" - "$small" "$large" "$(mean plain$small)" "$(mean plain$large)" "$(mean vorn$small)" "$(mean vorn$large)" <<'PY'
import sys
s, l = int(sys.argv[1]), int(sys.argv[2])
ps, pl, vs, vl = map(float, sys.argv[3:])
plain = (pl - ps) / (l - s)
vorn = (vl - vs) / (l - s)
print(f"plain pytest: {ps:.2f} s at {s}, {pl:.2f} s at {l}: {plain * 1e6:.0f} us per test")
print(f"--vorn --vorn-workers 1: {vs:.2f} s at {s}, {vl:.2f} s at {l}: {vorn * 1e6:.0f} us per test")
print(f"(vorn - plain) / plain per test = {(vorn - plain) / plain:.2f} (target <= 0.4)")
PY
    ;;
  timed)
    tests=${1:-3000} modules=${2:-200} runs=${RUNS:-3}
    d=$work/timed
    "$py" "$root/bench/e2e/gen_suite.py" "$d" --tests "$tests" --modules "$modules" --sleep-ms 10
    check "$d" "$tests" $plain
    check "$d" "$tests" $plain -n 4
    check "$d" "$tests" $vorn --vorn-workers 4
    check "$d" "$tests" $vorn --vorn-workers 1
    check "$d" 0 $vorn --vorn-workers 1 --vorn-skip-redundant
    time_it plain "$d" "$plain"
    time_it xdist4 "$d" "$plain -n 4"
    time_it vorn4 "$d" "$vorn --vorn-workers 4"
    time_it vorn1 "$d" "$vorn --vorn-workers 1"
    # Every full run left a job with the same coverage: nothing to run now.
    time_it rerun "$d" "$vorn --vorn-workers 1 --vorn-skip-redundant"
    "$py" - "$tests" "$modules" "$(mean plain)" "$(mean xdist4)" "$(mean vorn4)" "$(mean vorn1)" "$(mean rerun)" <<'PY'
import sys
t, m = sys.argv[1:3]
plain, xdist4, vorn4, vorn1, rerun = map(float, sys.argv[3:])
print(f"{t} tests of ~10 ms in {m} modules (means, s): plain {plain:.2f}, pytest -n 4 {xdist4:.2f}, "
      f"vorn 1 worker {vorn1:.2f}, vorn 4 workers {vorn4:.2f}, no-change rerun {rerun:.2f}")
print(f"vorn 1 worker / plain pytest = {vorn1 / plain:.2f} (target <= 1.05)")
print(f"vorn 4 workers / pytest -n 4 = {vorn4 / xdist4:.2f} (target <= 1.05)")
print(f"no-change rerun / full run (1 worker) = {rerun / vorn1:.2f} (target <= 0.15)")
PY
    ;;
  *) usage ;;
esac
echo "load after: $(cat /proc/loadavg)"

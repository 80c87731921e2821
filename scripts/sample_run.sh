#!/usr/bin/env bash
# The main command: the bundled sample (examples/shop) through the engine, from a fresh checkout.
#   1. set-up (Debian packages, fetched sources, virtual environments: scripts/setup.sh);
#   2. Release build of the extension module for one interpreter (VORN_SAMPLE_PYTHON, default
#      /usr/bin/python3) and the vorn wheel around it, installed into build/venv/cp3XX;
#   3. the sample copied into build/sample/ as a git repository;
#   4. `pytest --vorn --vorn-skip-redundant`: a full run (the engine starts the local daemon);
#   5. change 01 applied (examples/shop/changes/01-*/patch), the same command again: only the
#      tests the change affects run.
# Each run prints the engine's select report and its tests with the reason they ran; then
# "ran X of N" and those tests. Ends with how to stop the daemon.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${VORN_SAMPLE_PYTHON:-/usr/bin/python3}

echo "== set-up"
bash scripts/setup.sh

echo "== build: the extension module for $py and the vorn wheel"
bash scripts/wheel.sh "$py" >/dev/null
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
so=$(ls build/release/py/j4/"$tag"/j4.cpython-*.so)
bash py/j4/tests/install_wheel.sh "$py" "$so" "build/wheels/$tag"
venv=$root/build/venv/$tag
echo "vorn installed into $venv"

echo "== the sample as a git repository in build/sample"
/usr/bin/python3 e2e/vorn_runs.py prepare examples/shop build/sample
total=$(cd build/sample && "$venv/bin/python" -m pytest --collect-only -q -p no:cacheprovider | grep -c '::')

# The engine finds the daemon's launcher (target/release/qk) on PATH.
export PATH=$venv/bin:$root/target/release:$PATH
run() {  # name, label
  local log=$root/build/sample-$1.log rc=0
  shift
  echo
  echo "== $1: pytest --vorn --vorn-skip-redundant"
  (cd build/sample && python -m pytest --vorn --vorn-skip-redundant -rA -p no:cacheprovider) 2>&1 | tee "$log" \
    || rc=${PIPESTATUS[0]}
  echo "-- $1 (exit $rc):"
  /usr/bin/python3 e2e/vorn_runs.py ran "$log" "$total"
  return "$rc"
}

status=0
run full "full run" || status=$?
# Exit 1: tests failed; anything else means there was no job to compare the change with.
if [[ $status != 0 && $status != 1 ]]; then
  echo "the full run did not complete (exit $status); stopping" >&2
  exit "$status"
fi
change=$(ls -d examples/shop/changes/01-*)
git -C build/sample apply "$root/$change/patch"
echo
echo "== applied $change:"
git -C build/sample diff --stat
run change-01 "after change 01" || status=$?

echo
echo "The local daemon keeps running for the next run; stop it with:"
echo "    $root/target/release/qk daemon down"
exit $status

#!/usr/bin/env bash
# Import time of the extension module against `import ssl`, both over an empty interpreter
# start, with hyperfine in one run. Not part of CI.
#   bench/e2e/import_time.sh [venv]     (default build/venv/cp311, holding the installed wheel)
# Prints the means and the ratio (j4 - pass) / (ssl - pass); the target is at most 1.5.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
venv=${1:-$root/build/venv/cp311}
py=$venv/bin/python
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/packages/py_j4.txt)" >&2; exit 1; }
"$py" -c 'import vorn.sensor.j4.j4' || { echo "$venv has no vorn wheel: run the j4.install tests first" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 5 --runs "${RUNS:-40}" --export-json "$out" \
  -n pass "$py -c pass" \
  -n j4 "$py -c 'import vorn.sensor.j4.j4'" \
  -n ssl "$py -c 'import ssl'"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["mean"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
j4, ssl = r["j4"] - r["pass"], r["ssl"] - r["pass"]
print(f"pass {r['pass']:.2f} ms; j4 +{j4:.2f} ms; ssl +{ssl:.2f} ms; (j4 - pass) / (ssl - pass) = {j4 / ssl:.2f}")
PY

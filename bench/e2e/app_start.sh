#!/usr/bin/env bash
# Start-up cost of the application launcher, with hyperfine in one run. Not part of CI.
#   bench/e2e/app_start.sh [venv]     (default build/venv/cp311, holding the installed wheel)
# - `python -m vorn.app app.py` under a test's run context (a coverage scope, no master to
#   reach) against `python app.py`: the added time, as a multiple of `python -c pass`; the
#   target is at most 2.
# - the inactive start-up hook (vorn_app.pth without a run context): `python -c pass` in two
#   throw-away environments that both see the installed package, one with the hook; the
#   target is at most 1 ms.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
venv=${1:-$root/build/venv/cp311}
py=$venv/bin/python
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/packages/py_j4.txt)" >&2; exit 1; }
"$py" -c 'import vorn.app._launch' || { echo "$venv has no vorn wheel: run the j4.install tests first" >&2; exit 1; }
site=$("$py" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
base=$(/usr/bin/python3 -c 'import sys; print(sys.base_prefix)')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A small project: the app imports a project module and exits.
mkdir -p "$work/proj/.vorn" "$work/home"
printf 'project:\n  timezone: UTC\n' >"$work/proj/.vorn/config.yaml"
printf 'def handle(x):\n    return x + 1\n' >"$work/proj/handlers.py"
printf 'import handlers\n\nhandlers.handle(1)\n' >"$work/proj/app.py"

# Two environments over the installed package, the second with the hook.
for e in plain hooked; do
  /usr/bin/python3 -m venv --without-pip "$work/$e" >/dev/null
  esite=$("$work/$e/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  echo "$site" >"$esite/vorn_site.pth"
done
hooked_site=$("$work/hooked/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
cp "$site/vorn_app.pth" "$hooked_site/"
# The package's own vorn_app.pth does not fire in the plain one: $site is only a path entry
# there, and the .pth files of path entries are not read.

# The run context of a test: no master, a coverage scope (";;3:subproc:bench", encoded).
baggage='vorn.run_context=%3B%3B3%3Asubproc%3Abench'
export HOME=$work/home VORN_ENV_TYPE=local VORN_WEB_ADDR=127.0.0.1:9 VORN_KV_ADDR=127.0.0.1:9
out=$work/out.json
cd "$work/proj"
hyperfine -N --warmup 3 --runs "${RUNS:-20}" --export-json "$out" \
  -n pass "$py -c pass" \
  -n plain "$py app.py" \
  -n launcher "env BAGGAGE=$baggage $py -m vorn.app app.py" \
  -n env "env $py app.py" \
  -n no_hook "$work/plain/bin/python -c pass" \
  -n hook "$work/hooked/bin/python -c pass"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["mean"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
added = r["launcher"] - r["env"]
print(f"pass {r['pass']:.2f} ms; app.py {r['plain']:.2f} ms; launcher +{added:.2f} ms "
      f"= {added / r['pass']:.2f} x pass (target <= 2)")
print(f"inactive hook +{r['hook'] - r['no_hook']:.3f} ms (target <= 1 ms)")
PY

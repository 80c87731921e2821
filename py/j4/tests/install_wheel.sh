#!/usr/bin/env bash
# install_wheel.sh PYTHON MODULE_SO WHEEL_DIR: builds the vorn wheel around the module and
# installs it into build/venv/<tag> (created when missing), replacing any earlier install.
set -euo pipefail
py=$1 so=$2 out=$3
root=$(cd "$(dirname "$0")/../../.." && pwd)
bash "$root/scripts/setup.d/py_envs.sh" "$py" >/dev/null
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
env=$root/build/venv/$tag
# One install at a time per environment (the end-to-end tier runs its files in parallel), and
# none while the same wheel is already in: reinstalling under a running pytest of that
# environment would pull its files from under it.
exec {lock}>"$env.lock"
flock "$lock"
wheel=$(/usr/bin/python3 "$root/scripts/build_wheel.py" --module "$so" --out "$out")
sum=$(sha256sum "$wheel" | cut -d' ' -f1)
stamp=$env/.vorn-wheel
if [[ "$(cat "$stamp" 2>/dev/null)" != "$sum" ]]; then
  rm -f "$stamp"
  "$env/bin/python" -m pip install -q --disable-pip-version-check --no-index --no-deps --force-reinstall "$wheel"
  echo "$sum" >"$stamp"
fi
version=$("$env/bin/python" -c 'import importlib.metadata as m; print(m.version("vorn"))')
[[ -n "$version" ]] || { echo "importlib.metadata gives no version of vorn" >&2; exit 1; }

#!/usr/bin/env bash
# install_wheel.sh PYTHON MODULE_SO WHEEL_DIR: builds the vorn wheel around the module and
# installs it into build/venv/<tag> (created when missing), replacing any earlier install.
set -euo pipefail
py=$1 so=$2 out=$3
root=$(cd "$(dirname "$0")/../../.." && pwd)
bash "$root/scripts/setup.d/py_envs.sh" "$py" >/dev/null
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheel=$(/usr/bin/python3 "$root/scripts/build_wheel.py" --module "$so" --out "$out")
env=$root/build/venv/$tag
"$env/bin/python" -m pip install -q --disable-pip-version-check --no-index --no-deps --force-reinstall "$wheel"
version=$("$env/bin/python" -c 'import importlib.metadata as m; print(m.version("vorn"))')
[[ -n "$version" ]] || { echo "importlib.metadata gives no version of vorn" >&2; exit 1; }

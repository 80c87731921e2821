#!/usr/bin/env bash
# A virtual environment per interpreter in build/venv/cp3XX, where the tests install the built
# vorn wheel. Debian's python3 sees its own site packages (pytest); a pyenv interpreter gets a
# .pth to build/pydeps/, links to Debian's pure-Python pytest and its dependencies.
# Idempotent: an environment whose interpreter runs is kept as it is.
#   py_envs.sh              every interpreter present
#   py_envs.sh PYTHON...    just those
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=/usr/lib/python3/dist-packages
pydeps=$root/build/pydeps

interpreters() {
  echo /usr/bin/python3
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  local py
  for py in "$pyenv_root"/versions/3.1[0-4].*/bin/python3; do
    [[ -x "$py" ]] && echo "$py"
  done
}

tag_of() {
  "$1" -c 'import sys; print("cp%d%d" % sys.version_info[:2])'
}

has_headers() {
  "$1" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
}

link_pydeps() {
  mkdir -p "$pydeps"
  local name
  for name in pytest _pytest py.py py pluggy iniconfig packaging attr attrs exceptiongroup tomli \
              pytest-7.2.1.dist-info; do
    [[ -e "$dist/$name" ]] && ln -sfn "$dist/$name" "$pydeps/$name"
  done
}

make_env() {
  local py=$1 tag=$2 env=$root/build/venv/$2
  if [[ -x "$env/bin/python" ]] && "$env/bin/python" -c 'import pip' 2>/dev/null; then
    return
  fi
  rm -rf "$env"
  if [[ "$py" == /usr/bin/python3 ]]; then
    "$py" -m venv --system-site-packages "$env"
  else
    "$py" -m venv "$env"
    local site
    site=$("$env/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    echo "$pydeps" > "$site/vorn_pydeps.pth"
  fi
  echo "py_envs: $env"
}

[[ $# -gt 0 ]] && pythons=("$@") || mapfile -t pythons < <(interpreters)
[[ -e "$dist/pytest" ]] && link_pydeps
declare -A seen=()
for py in "${pythons[@]}"; do
  [[ -x "$py" ]] && has_headers "$py" || continue
  tag=$(tag_of "$py")
  [[ -n "${seen[$tag]:-}" ]] && continue
  seen[$tag]=1
  make_env "$py" "$tag"
done

#!/usr/bin/env bash
# wheel.sh [PYTHON]: builds the extension module for PYTHON's minor version (default
# /usr/bin/python3) in the Release tree, then the vorn wheel around it in build/wheels/cp3XX/,
# and prints the wheel's path last. Run scripts/setup.sh once before.
# The module is built against the tree's interpreter of that minor version (Debian's
# /usr/bin/python3 or a pyenv build, cmake/vorn_python.cmake); a wheel serves every
# interpreter and virtual environment of that version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${1:-/usr/bin/python3}
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
if [[ ! $tag =~ ^cp31[0-4]$ ]]; then
  echo "wheel.sh: $py is $tag; supported: CPython 3.10 to 3.14" >&2
  exit 2
fi
built=""
for cand in /usr/bin/python3 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3; do
  [[ -x $cand ]] || continue
  if [[ $("$cand" -c 'import sys; print("cp%d%d" % sys.version_info[:2])') == "$tag" ]]; then
    built=$cand
    break
  fi
done
if [[ -z $built ]]; then
  echo "wheel.sh: no interpreter of $tag with headers to build against" \
       "(scripts/setup.sh installs 3.10, 3.12 and 3.13 with pyenv)" >&2
  exit 2
fi
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vorn-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# CMake names the module's target after the interpreter's path (as a C identifier).
cmake --build build/release -j "${VORN_JOBS:-$(nproc)}" --target "j4_${built//[^A-Za-z0-9_]/_}" >&2
so=$(ls build/release/py/j4/"$tag"/j4.cpython-*.so)
/usr/bin/python3 scripts/build_wheel.py --module "$so" --out "build/wheels/$tag"

#!/usr/bin/env bash
# check_symbols.sh MODULE_SO: the module exports PyInit_j4 alone, names no libpython, and
# leaves nothing undefined but what the interpreter provides (Py*, _Py*) and the C/C++ runtime
# libraries it records as needed.
set -euo pipefail
so=$1
status=0
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort -u)
if [[ "$exported" != "PyInit_j4" ]]; then
  echo "exported symbols other than PyInit_j4:"; echo "$exported"; status=1
fi
if readelf -d "$so" | grep -q 'NEEDED.*libpython'; then
  echo "links libpython:"; readelf -d "$so" | grep NEEDED; status=1
fi
# ldd -r reports "undefined symbol: NAME (file)" for everything the loaded libraries lack.
undefined=$(ldd -r "$so" 2>&1 | sed -nE 's/^undefined symbol: ([^ 	]+).*/\1/p' | grep -vE '^_?Py' || true)
if [[ -n "$undefined" ]]; then
  echo "undefined symbols the interpreter does not provide:"; echo "$undefined"; status=1
fi
exit $status

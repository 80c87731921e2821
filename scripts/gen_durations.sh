#!/usr/bin/env bash
# Regenerates the test-duration samples the scheduler simulator replays: Debian's
# python3-networkx 2.8.8 suite run twice; run a gives the expected times, run b the actual.
# Output: bench/scheduler/data/networkx-2.8.8.{a,b}.json.zst ({"tests": [[name, seconds], ...]}).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/bench/scheduler/data
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get download python3-networkx=2.8.8-1
dpkg-deb -x python3-networkx_2.8.8-1_all.deb root
pkg=root/usr/lib/python3/dist-packages
mkdir -p "$out"
for run in a b; do
  # Failures and skips are fine: only the times matter.
  PYTHONPATH=$pkg "$py" -m pytest "$pkg/networkx" -q -p no:cacheprovider \
    --junitxml="$work/$run.xml" >"$work/$run.log" 2>&1 || true
  "$py" - "$work/$run.xml" "$work/$run.json" <<'PY'
import json, sys, xml.etree.ElementTree as ET
tests = []
for tc in ET.parse(sys.argv[1]).iter("testcase"):
    name = tc.get("classname", "") + "::" + tc.get("name", "")
    tests.append([name, float(tc.get("time", "0") or 0)])
json.dump({"tests": tests}, open(sys.argv[2], "w"))
PY
  zstd -q -19 -f "$work/$run.json" -o "$out/networkx-2.8.8.$run.json.zst"
done

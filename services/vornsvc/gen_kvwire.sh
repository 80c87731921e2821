#!/usr/bin/env bash
# Regenerates vornsvc/kvwire/ (committed) from vornsvc/kv.fbs with flatc.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flatc --python -o "$tmp" "$here/kv.fbs"
rm -rf "$here/kvwire"
cp -r "$tmp/vornsvc/kvwire" "$here/kvwire"

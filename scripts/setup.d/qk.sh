#!/usr/bin/env bash
# A fixed place for the stand-in services' launcher (target/release/qk) that scripts and the
# README name; the engine itself finds `qk` on PATH only, so callers put that directory there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$root/target/release"
ln -sfn ../../services/bin/qk "$root/target/release/qk"

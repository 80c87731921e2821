#!/usr/bin/env bash
# The engine looks for the daemon launcher at target/release/qk under the source tree before
# searching PATH; point it at our stand-in services.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$root/target/release"
ln -sfn ../../services/bin/qk "$root/target/release/qk"

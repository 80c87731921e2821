#!/usr/bin/env bash
# Debian's supervisord for the log collector's tests, unpacked under build/deps/supervisor
# (installing the package would start a system daemon). Its one Python dependency,
# python3-pkg-resources, is listed in scripts/packages/log.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest="$root/build/deps/supervisor"
[[ -f "$dest/usr/lib/python3/dist-packages/supervisor/supervisord.py" ]] && exit 0
tmp=$(mktemp -d)
chmod 755 "$tmp"  # apt-get download runs as _apt
trap 'rm -rf "$tmp"' EXIT
fetch() { (cd "$tmp" && apt-get download -qq supervisor >/dev/null 2>&1); }
if ! fetch; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq || true
  # Without it the supervisord test skips; nothing else needs it.
  fetch || { echo "setup: supervisor package not fetched; its test will skip" >&2; exit 0; }
fi
mkdir -p "$dest"
dpkg-deb -x "$tmp"/supervisor_*.deb "$dest"

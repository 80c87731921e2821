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
(cd "$tmp" && apt-get download -qq supervisor >/dev/null)
mkdir -p "$dest"
dpkg-deb -x "$tmp"/supervisor_*.deb "$dest"

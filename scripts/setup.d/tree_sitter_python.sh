#!/usr/bin/env bash
# Fetches the Python grammar of the parser (generated C sources) from the npm registry into
# build/deps/tree-sitter-python, keeping only src/ and LICENSE. Quick when already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
version=0.23.6
sha256=aab5b860d93dbf84b37fed532f7dacc0468ede5387d0c74911d68f964287662a
dest=$root/build/deps/tree-sitter-python
stamp=$dest/.version
[[ -f "$stamp" && "$(cat "$stamp")" == "$version $sha256" ]] && exit 0

if ! command -v npm >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends npm
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "tree-sitter-python@$version" >/dev/null)
tgz=$work/tree-sitter-python-$version.tgz
echo "$sha256  $tgz" | sha256sum -c --quiet -
tar xzf "$tgz" -C "$work" package/src package/LICENSE
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$work/package" "$dest"
echo "$version $sha256" >"$stamp"
echo "setup: tree-sitter-python $version in $dest"

#!/usr/bin/env bash
# Builds the Debian package (hardened Release build, cpack), checks it with
# lintian, installs it with apt-get, runs the installed program on the
# sample image, checks its manual page and removes the package again.
# Leaves build/package/platterhunt_<version>_<arch>.deb behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh dpkg-dev lintian man-db
cmake --preset package >/dev/null
cmake --build --preset package >/dev/null
(cd build/package && rm -f platterhunt_*.deb && cpack -G DEB >/dev/null)
deb=$(ls build/package/platterhunt_*.deb)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
# Errors fail the check; warnings are shown.
lintian --allow-root --fail-on error "$deb"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if dpkg-query -W -f='${Status}' platterhunt 2>/dev/null | grep -q "ok installed"; then
  echo "platterhunt is already installed here; not touching it"
  exit 0
fi
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "./$deb" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get remove -y -qq platterhunt >/dev/null' EXIT
test "$(command -v platterhunt)" = /usr/bin/platterhunt
man -w platterhunt
mkdir -p out
bash scripts/make-sample-image.sh out/sample.img
PLATTERHUNT_DISKS=out/sample.img platterhunt /STRING:treasure 2>out/package-run.txt
cat out/package-run.txt
grep -q 'Info: Found "treasure" at c:h:s 2:3:12 1 time' out/package-run.txt
echo "== the installed package works"

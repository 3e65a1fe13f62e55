#!/usr/bin/env bash
# Builds platterhunt, makes the sample disk image (a partition table and a
# FAT16 partition with a few files) and searches it.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "== $*" >&2; }
step "Checking the Debian packages the build needs (installing those that are missing)"
bash scripts/deps.sh --build-only
step "Building platterhunt in build/demo (a minute or two on a small machine)"
cmake --preset demo >/dev/null
cmake --build --preset demo | grep -E '^FAILED|error' || true
[ -x build/demo/platterhunt ] || { step "The build failed"; exit 1; }
step "Making the sample disk image out/sample.img (MBR, one FAT16 partition, four files)"
mkdir -p out
bash scripts/make-sample-image.sh out/sample.img
step "Searching it"
export PLATTERHUNT_DISKS=out/sample.img
echo "\$ PLATTERHUNT_DISKS=out/sample.img build/demo/platterhunt /STRING:treasure"
build/demo/platterhunt /STRING:treasure
echo "\$ PLATTERHUNT_DISKS=out/sample.img build/demo/platterhunt /MBRSIG"
build/demo/platterhunt /MBRSIG
printf 'treasure\nshovel\nDrawer\nsecret plan\n' > out/words.txt
rm -f out/sample.html
echo "\$ PLATTERHUNT_DISKS=out/sample.img build/demo/platterhunt /STRINGS:out/words.txt /UTF16 /FILES /HTML:out/sample.html"
build/demo/platterhunt /STRINGS:out/words.txt /UTF16 /FILES /HTML:out/sample.html
echo "(out/sample.html: the same finds in a page for the browser, with a map of the disk)"

#!/usr/bin/env bash
# Builds platterhunt, makes the sample disk image (a partition table and a
# FAT16 partition with a few files) and searches it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci >/dev/null
mkdir -p out
bash scripts/make-sample-image.sh out/sample.img
export PLATTERHUNT_DISKS=out/sample.img
echo "\$ PLATTERHUNT_DISKS=out/sample.img build/ci/platterhunt /STRING:treasure"
build/ci/platterhunt /STRING:treasure
echo "\$ PLATTERHUNT_DISKS=out/sample.img build/ci/platterhunt /MBRSIG"
build/ci/platterhunt /MBRSIG
printf 'treasure\nshovel\nDrawer\nsecret plan\n' > out/words.txt
echo "\$ PLATTERHUNT_DISKS=out/sample.img build/ci/platterhunt /STRINGS:out/words.txt /UTF16"
build/ci/platterhunt /STRINGS:out/words.txt /UTF16

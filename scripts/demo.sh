#!/usr/bin/env bash
# Builds platterhunt, makes the sample disk image and searches it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci >/dev/null
mkdir -p out
bash scripts/make-sample-image.sh out/sample.img
echo "\$ PLATTERHUNT_DISKS=out/sample.img build/ci/platterhunt /STRING:treasure"
PLATTERHUNT_DISKS=out/sample.img build/ci/platterhunt /STRING:treasure

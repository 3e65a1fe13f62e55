#!/usr/bin/env bash
# Builds the program without any image library, as on a machine that lacks
# them, and checks that it still searches raw images and refuses an image of
# another format with "not supported" (rc 0x00000032).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/no-image-libraries
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLATTERHUNT_WERROR=ON \
  -DPLATTERHUNT_TESTS=OFF -DPLATTERHUNT_IMAGE_LIBRARIES= >/dev/null
cmake --build "$build" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1048576 /dev/zero > "$work/disk.img"
printf 'needle' | dd of="$work/disk.img" bs=1 seek=4096 conv=notrunc status=none
qemu-img convert -O qcow2 "$work/disk.img" "$work/disk.qcow2"
status=0
PLATTERHUNT_DISKS="$work/disk.img" "$build/platterhunt" /STRING:needle 2>"$work/raw.txt" || status=$?
grep -q 'Info: Found "needle" at c:h:s 0:0:9 1 time' "$work/raw.txt" && [ "$status" -eq 0 ] ||
  { cat "$work/raw.txt"; echo "a raw image is not searched"; exit 1; }
status=0
PLATTERHUNT_DISKS="$work/disk.qcow2" "$build/platterhunt" /STRING:needle 2>"$work/qcow.txt" || status=$?
grep -qx 'Error: DosPhysicalDisk rc = 0x00000032' "$work/qcow.txt" && [ "$status" -eq 1 ] ||
  { cat "$work/qcow.txt"; echo "a qcow2 image is not refused as not supported"; exit 1; }
echo "without image libraries: raw images searched, qcow2 refused with rc 0x00000032"

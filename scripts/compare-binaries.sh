#!/usr/bin/env bash
# Runs two builds of platterhunt on the same disks with the same arguments
# and fails unless they give byte-identical output, the same exit status
# and identical files (dump files, JSON reports): for changes that must not
# change behaviour.  The disks: the sample image, with an explicit
# geometry, missing, in every image format (split raw, E01, qcow2, VMDK,
# VHD, VHDX, where the tools to make them are at hand), and on the
# fault-injecting FUSE disk with an unreadable stretch (when FAULTY_DISK is
# given and FUSE is at hand).
# Usage: scripts/compare-binaries.sh OLD_BINARY NEW_BINARY [FAULTY_DISK]
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
faulty=${3:+$(realpath "$3")}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
mounted=""
cleanup() {
  [ -z "$mounted" ] || fusermount3 -u "$mounted" 2>/dev/null || umount "$mounted" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/make-sample-image.sh "$work/sample.img"
printf 'treasure\nshovel\nDrawer\nsecret plan\nmap\n' >"$work/words.txt"

# Runs both binaries with the disk table $1 and the arguments after it, each
# in an empty directory of its own, and compares what they left.
cases=0
differences=0
compare() {
  local disks=$1
  shift
  cases=$((cases + 1))
  local side
  for side in old new; do
    local dir="$work/run-$side"
    rm -rf "$dir"
    mkdir "$dir"
    local binary=$old
    [ "$side" = new ] && binary=$new
    local status=0
    (cd "$dir" && PLATTERHUNT_DISKS=$disks exec -a platterhunt "$binary" "$@" \
      2>"$work/err-$side" >"$work/out-$side") || status=$?
    {
      echo "status $status"
      echo "stdout $(sha256sum <"$work/out-$side")"
      cat "$work/err-$side"
      (cd "$dir" && find . -type f | sort | while read -r f; do
        echo "file $f $(stat -c %a "$f") $(sha256sum <"$f")"
      done)
    } >"$work/result-$side"
  done
  if ! cmp -s "$work/result-old" "$work/result-new"; then
    echo "DIFFERENT: PLATTERHUNT_DISKS=$disks platterhunt $*"
    diff "$work/result-old" "$work/result-new" | head -n 20 || true
    differences=$((differences + 1))
  fi
}

run_table() {
  local disk=$1
  compare "$disk" /STRING:treasure /DUMP
  compare "$disk" /string:TREASURE /DISK:1
  compare "$disk" /MBRSIG
  compare "$disk" /MBRSIG /DUMP
  compare "$disk" /STRING:e /DUMP /STARTCYL:2 /ENDCYL:3
  compare "$disk" /STRING: /ENDCYL:0
  compare "$disk" /STRING:nowhere-on-this-disk
  compare "$disk" /STRING:treasure /STARTCYL:3 /ENDCYL:2
  compare "$disk" /STRING:treasure /ENDCYL:66
  compare "$disk" /STRING:treasure /STARTCYL:x
  compare "$disk" /STRING:treasure /DISK:9
  compare "$disk" "/STRING:abc/DUMP"
  compare "$disk" /STRING:x /MBRSIG
  compare "$disk" -DUMP
  compare "$disk" /DUMP
  compare "$disk"
  compare "$disk" "/STRINGS:$work/words.txt" /UTF16 /FILES /LBA /REPORT:report.jsonl /DUMP
  compare "$disk" /MBRSIG /FILES /LBA /REPORT:report.jsonl
  compare "$disk" /STRING:treasure /STARTCYL:2 /ENDCYL:2 /REPORT:report.jsonl /DUMP
}

# The same disk in the formats the tools at hand can make.
run_formats() {
  local made=()
  if command -v qemu-img >/dev/null; then
    local format
    for format in qcow2 vmdk vpc vhdx; do
      qemu-img convert -O "$format" "$work/sample.img" "$work/sample.$format" && made+=("$work/sample.$format")
    done
  fi
  if command -v ewfacquire >/dev/null; then
    (cd "$work" && ewfacquire -u -q -t sample -c none -S 8MiB -f encase6 sample.img >/dev/null 2>&1) &&
      made+=("$work/sample.E01")
  fi
  split -b 8M -d -a 3 --numeric-suffixes=1 "$work/sample.img" "$work/split." && made+=("$work/split.001")
  local image
  for image in "${made[@]}"; do
    compare "$image" "/STRINGS:$work/words.txt" /UTF16 /FILES /LBA /REPORT:report.jsonl /DUMP
    compare "$image" /MBRSIG /REPORT:report.jsonl
  done
}

run_table "$work/sample.img"
run_table "$work/sample.img@40/16/63"
run_table "$work/missing.img"
run_formats

if [ -n "$faulty" ] && [ "$(id -u)" -eq 0 ] && [ -w /dev/fuse ]; then
  mkdir "$work/mnt"
  # Unreadable: 4 KiB in cylinder 2 (the track of the first "treasure").
  "$faulty" "$work/sample.img" "$work/mnt" --fail $((2216 * 512))+4096 >/dev/null 2>&1 &
  for _ in $(seq 100); do [ -e "$work/mnt/disk.img" ] && break; sleep 0.05; done
  mounted="$work/mnt"
  compare "$work/mnt/disk.img" /STRING:treasure /DUMP
  compare "$work/mnt/disk.img" /STRING:e /DUMP
  compare "$work/mnt/disk.img" /MBRSIG
  compare "$work/mnt/disk.img" /STRING:treasure /STARTCYL:3
  compare "$work/mnt/disk.img" "/STRINGS:$work/words.txt" /UTF16 /FILES /LBA /REPORT:report.jsonl /DUMP
else
  echo "the failing disk was not compared (needs FAULTY_DISK, root and /dev/fuse)"
fi
echo "$cases cases, $differences with different results"
[ "$differences" -eq 0 ]

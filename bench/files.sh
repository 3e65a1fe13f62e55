#!/usr/bin/env bash
# How long /FILES takes and how it grows with the number of files: ext4
# file systems of 1,000, 10,000 and 100,000 small files (made with
# mkfs.ext4 -d), one of them holding the word searched for, and the word
# once more in a free block, so that the walk must look at every file; the
# search with and without /FILES, best of three.  Checks that both finds
# are placed.
# Usage: bench/files.sh PLATTERHUNT
set -euo pipefail
binary=$(realpath "$1")
export PATH="$PATH:/usr/sbin:/sbin"
work=$(mktemp -d "${BENCH_DIR:-/tmp}/platterhunt-files-XXXXXX")
trap 'rm -rf "$work"' EXIT
best_of_three() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/err" || true
    end=$(date +%s.%N)
    local took
    took=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$took < $best" | bc)" = 1 ]; then best=$took; fi
  done
  echo "$best"
}
printf '%-10s %-9s %-14s %-14s %s\n' files "disk MiB" "search s" "with /FILES s" "/FILES alone s"
for count in 1000 10000 100000; do
  rm -rf "$work/root" && mkdir -p "$work/root"
  for ((d = 0; d < count / 1000; ++d)); do
    mkdir "$work/root/d$d"
    (cd "$work/root/d$d" && for ((i = 0; i < 1000; ++i)); do printf 'file %d\n' "$i" > "f$i"; done)
  done
  printf 'the needle is here\n' > "$work/root/d0/needle.txt"
  size_mib=$(( count / 1000 * 8 + 64 ))
  truncate -s "${size_mib}M" "$work/disk.img"
  mkfs.ext4 -q -F -b 4096 -N $((count + 1000)) -d "$work/root" "$work/disk.img"
  free_block=$(debugfs -R "ffb 1 $((size_mib * 256 - 100))" "$work/disk.img" 2>/dev/null |
    sed -n 's/.*: *\([0-9][0-9]*\).*/\1/p')
  printf 'needle in free space' |
    dd of="$work/disk.img" bs=1 seek=$((free_block * 4096)) conv=notrunc status=none
  cat "$work/disk.img" >/dev/null
  export PLATTERHUNT_DISKS="$work/disk.img"
  plain=$(best_of_three "$binary" /STRING:needle)
  files=$(best_of_three "$binary" /STRING:needle /FILES)
  grep -q 'Info: 1 find in /d0/needle.txt (the whole disk, ext4, inode ' "$work/err" &&
    grep -q 'Info: 1 find in unallocated space of the whole disk (ext4)' "$work/err" ||
    { cat "$work/err"; echo "the finds were not placed"; exit 1; }
  printf '%-10s %-9s %-14s %-14s %s\n' "$count" "$size_mib" "$plain" "$files" \
    "$(echo "$files - $plain" | bc)"
done

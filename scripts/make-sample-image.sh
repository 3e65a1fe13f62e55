#!/usr/bin/env bash
# Makes a small disk image that looks like a real disk: an MBR partition
# table with one FAT16 partition holding a few files, one of them saved as
# UTF-16LE text the way Windows saves it.
# Usage: scripts/make-sample-image.sh IMAGE
set -euo pipefail
image=${1:?usage: $0 IMAGE}
export PATH="$PATH:/usr/sbin:/sbin"
export MTOOLS_SKIP_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -f "$image"
truncate -s 32M "$image"
printf 'label: dos\nstart=2048, type=6, bootable\n' | sfdisk -q "$image"
mkfs.fat -F 16 -n SAMPLEDISK --offset 2048 "$image" >/dev/null

cat > "$work/LETTER.TXT" <<'TXT'
Dear finder,
the map to the Buried Treasure is in the second drawer.
TXT
cat > "$work/NOTES.TXT" <<'TXT'
Shopping: bread, milk, a shovel for the treasure hunt.
TXT
# Bytes that look like a photo's (compressed data), the same on every run,
# and without the byte 0xAA, so that no sector of the photo ends in the
# boot-record signature by chance and the demo's report is always the same.
seq 1 200000 | gzip -n -9 | tail -c 200000 | tr '\252' '\253' > "$work/PHOTO.JPG"
mmd -i "$image@@1M" ::/DOCS
mcopy -i "$image@@1M" "$work/LETTER.TXT" "$work/NOTES.TXT" ::/DOCS/
mcopy -i "$image@@1M" "$work/PHOTO.JPG" ::/
# A note as Windows saves text: UTF-16LE with a byte-order mark.
printf '\xff\xfe' > "$work/REMINDER.TXT"
printf 'Reminder: take the treasure map out of the drawer.\r\n' |
  iconv -f UTF-8 -t UTF-16LE >> "$work/REMINDER.TXT"
mcopy -i "$image@@1M" "$work/REMINDER.TXT" ::/DOCS/

#!/usr/bin/env bash
# Makes small real disks with partition tables and file systems, each with
# the word "walrus" in known places, and prints what the tests need to know
# about them as NAME=VALUE lines:
#   mbr.img   MBR: 1 FAT16 (A.TXT), an extended partition with logical 5
#             ext4 (memo.txt, deleted draft.txt, a word in memo.txt's slack
#             and one in a free block), and a word between the partitions
#   gpt.img   GPT: 1 NTFS (small.txt resident, big.txt, deleted gone.txt when
#             FUSE lets it be deleted), 2 ext4 (notes.txt)
#   whole.img an ext4 file system on the whole disk, no partition table
# Usage: make-file-system-disks.sh DIR
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
dir=$1
cd "$dir"
work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# put IMAGE BYTE_OFFSET TEXT
put() { printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
inode_of() { debugfs -R "stat $2" "$1" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; }

# ext4 for logical partition 5: 40 MiB, 4 KiB blocks.
mkdir -p "$work/ext/home/ann"
printf 'Memo: the secret word is walrus.\n' > "$work/ext/home/ann/memo.txt"
printf 'the draft says walrus as well\n' > "$work/ext/home/ann/draft.txt"
truncate -s 40M "$work/ext.img"
mkfs.ext4 -q -F -b 4096 -d "$work/ext" "$work/ext.img"
echo "memo_inode=$(inode_of "$work/ext.img" /home/ann/memo.txt)"
echo "draft_inode=$(inode_of "$work/ext.img" /home/ann/draft.txt)"
debugfs -w -R "rm /home/ann/draft.txt" "$work/ext.img" 2>/dev/null
memo_block=$(debugfs -R "bmap /home/ann/memo.txt 0" "$work/ext.img" 2>/dev/null)
free_block=$(debugfs -R "ffb 1 6000" "$work/ext.img" 2>/dev/null | sed -n 's/.*: *\([0-9][0-9]*\).*/\1/p')
put "$work/ext.img" $((memo_block * 4096 + 2000)) "walrus in the slack"
put "$work/ext.img" $((free_block * 4096 + 100)) "walrus in free space"
# inode table of group 0, for the tests that damage it
echo "ext_inode_table_block=$(debugfs -R stats "$work/ext.img" 2>/dev/null | sed -n 's/.*inode table at \([0-9]*\).*/\1/p' | head -n 1)"

# mbr.img: 1 FAT16 at 2048 (16 MiB); extended from 36864; logical 5 at 38912.
truncate -s 80M mbr.img
printf 'label: dos\nstart=2048, size=32768, type=6\nstart=36864, size=83968, type=5\nstart=38912, size=81920, type=83\n' |
  sfdisk -q mbr.img
mkfs.fat -F 16 --offset 2048 mbr.img 16384 >/dev/null 2>&1
printf 'walrus on FAT\n' > "$work/A.TXT"
mcopy -i mbr.img@@1M "$work/A.TXT" ::/A.TXT
dd if="$work/ext.img" of=mbr.img bs=512 seek=38912 conv=notrunc status=none
put mbr.img $((35000 * 512)) "walrus between partitions"
echo "mbr_ext_offset=$((38912 * 512))"

# gpt.img: 1 NTFS at 2048 (20 MiB), 2 ext4 at 43008 (20 MiB).
truncate -s 64M gpt.img
printf 'label: gpt\nstart=2048, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\nstart=43008, size=40960, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' |
  sfdisk -q gpt.img
truncate -s 20M "$work/ntfs.img"
mkntfs -q -F -Q -p 2048 "$work/ntfs.img" >/dev/null 2>&1
printf 'tiny walrus note\n' > "$work/small.txt"
{ head -c 20000 /dev/zero; printf 'a big walrus'; head -c 20000 /dev/zero; } > "$work/big.txt"
ntfscp -q "$work/ntfs.img" "$work/small.txt" small.txt
ntfscp -q "$work/ntfs.img" "$work/big.txt" big.txt
ntfscp -q "$work/ntfs.img" "$work/small.txt" gone.txt
mkdir -p "$work/mnt"
deleted=no
if ntfs-3g "$work/ntfs.img" "$work/mnt" 2>/dev/null; then
  rm "$work/mnt/gone.txt" && deleted=yes
  umount "$work/mnt"
fi
echo "ntfs_deleted=$deleted"
dd if="$work/ntfs.img" of=gpt.img bs=512 seek=2048 conv=notrunc status=none
mkdir -p "$work/ext2"
printf 'notes: walrus\n' > "$work/ext2/notes.txt"
truncate -s 20M "$work/ext2.img"
mkfs.ext4 -q -F -b 1024 -d "$work/ext2" "$work/ext2.img"
echo "notes_inode=$(inode_of "$work/ext2.img" /notes.txt)"
dd if="$work/ext2.img" of=gpt.img bs=512 seek=43008 conv=notrunc status=none

# whole.img: ext4 on the whole disk.
mkdir -p "$work/whole"
printf 'walrus on the whole disk\n' > "$work/whole/only.txt"
truncate -s 16M whole.img
mkfs.ext4 -q -F -b 1024 -d "$work/whole" whole.img
echo "only_inode=$(inode_of whole.img /only.txt)"

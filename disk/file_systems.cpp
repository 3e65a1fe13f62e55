#include "disk/file_systems.h"

#include <tsk/libtsk.h>
// (after the library's main header, which it needs)
#include <tsk/fs/tsk_ntfs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "disk/tsk_library.h"

namespace {

// The library, loaded by the first walk.
const tsk_library* tsk = nullptr;

// How sure a claim on an offset is: a live file's data beats a deleted
// file's, which beats a name that no longer leads to its file.  On NTFS, a
// file's own MFT entry beats the MFT as a file, which holds every entry:
// such claims count this much more.
enum claim_strength { no_claim = 0, deleted_file = 1, renamed_file = 2, live_file = 3 };
constexpr int kEntryClaim = 3;

// One file system being walked, and the offsets that lie in it.
struct fs_walk {
  TSK_FS_INFO* fs;
  const disk_bytes* disk;
  int partition;
  std::string type_name;
  std::string entry_label;
  const std::vector<std::uint64_t>* offsets;
  std::vector<std::size_t> indexes;  // of the offsets that lie in it, ascending
  // (block, offset index), ordered by block.
  std::vector<std::pair<TSK_DADDR_T, std::size_t>> wanted;
  // NTFS: MFT entries that hold offsets, and those offsets' indexes.
  std::unordered_map<TSK_INUM_T, std::vector<std::size_t>> wanted_entries;
  std::vector<int> strength;        // of the claim on each offset (all offsets)
  std::vector<find_place> claimed;  // per offset index
  std::size_t strong_claims = 0;    // offsets claimed by live files
  std::unordered_map<TSK_INUM_T, claim_strength> walked;
  const walk_progress* progress;
  std::uint64_t files = 0;
  // The file being walked.
  find_place current{};
  claim_strength current_strength = no_claim;
  TSK_OFF_T current_size = 0;
};

void claim(fs_walk* walk, std::size_t index, const find_place& place, int strength) {
  if (walk->strength[index] >= strength) return;
  if (walk->strength[index] < live_file && strength >= live_file) walk->strong_claims += 1;
  walk->strength[index] = strength;
  walk->claimed[index] = place;
}

TSK_WALK_RET_ENUM on_block(TSK_FS_FILE*, TSK_OFF_T file_offset, TSK_DADDR_T address, char*,
                           std::size_t length, TSK_FS_BLOCK_FLAG_ENUM flags, void* context) {
  fs_walk* walk = static_cast<fs_walk*>(context);
  if ((flags & (TSK_FS_BLOCK_FLAG_RES | TSK_FS_BLOCK_FLAG_SPARSE)) != 0) return TSK_WALK_CONT;
  auto at = std::lower_bound(walk->wanted.begin(), walk->wanted.end(),
                             std::make_pair(address, std::size_t{0}));
  const std::uint64_t block_start =
      static_cast<std::uint64_t>(walk->fs->offset) + address * walk->fs->block_size;
  // Bytes of the file in this block; the rest of it is slack.
  const std::uint64_t content =
      file_offset < walk->current_size
          ? std::min<std::uint64_t>(length,
                                    static_cast<std::uint64_t>(walk->current_size - file_offset))
          : 0;
  for (; at != walk->wanted.end() && at->first == address; ++at) {
    find_place place = walk->current;
    if (place.kind == place_kind::file && (*walk->offsets)[at->second] - block_start >= content)
      place.kind = place_kind::file_slack;
    claim(walk, at->second, place, walk->current_strength);
  }
  return TSK_WALK_CONT;
}

// Nothing later can change the places: every offset has a live file's claim
// (and none waits for the file of an MFT entry).
bool all_claimed_by_live_files(const fs_walk* walk) {
  return walk->wanted_entries.empty() && walk->strong_claims == walk->indexes.size();
}

TSK_WALK_RET_ENUM on_file(TSK_FS_FILE* file, const char* directory, void* context) {
  fs_walk* walk = static_cast<fs_walk*>(context);
  if (file->meta == nullptr || file->name == nullptr) return TSK_WALK_CONT;
  const char* name = file->name->name;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return TSK_WALK_CONT;
  const bool name_live = (file->name->flags & TSK_FS_NAME_FLAG_ALLOC) != 0;
  const bool meta_live = (file->meta->flags & TSK_FS_META_FLAG_ALLOC) != 0;
  const claim_strength strength = meta_live ? (name_live ? live_file : renamed_file) : deleted_file;
  walk->files += 1;
  if (walk->files % 256 == 0)
    walk->progress->tell(walk->progress->context, walk->type_name.c_str(), walk->files);
  find_place place{place_kind::file,         walk->partition,
                   walk->type_name,          "/" + std::string(directory) + name,
                   !meta_live || !name_live, walk->entry_label,
                   file->meta->addr};
  // The library's own files for a file system's structures ($MBR, $FAT1).
  if (file->meta->type == TSK_FS_META_TYPE_VIRT || file->meta->type == TSK_FS_META_TYPE_VIRT_DIR) {
    place.kind = place_kind::file_system_data;
    place.deleted = false;
  }
  // On NTFS, a find inside the file's MFT entry is the file's too.
  const auto entry = walk->wanted_entries.find(file->meta->addr);
  if (entry != walk->wanted_entries.end())
    for (std::size_t index : entry->second) claim(walk, index, place, strength + kEntryClaim);
  auto walked = walk->walked.find(file->meta->addr);
  if (walked != walk->walked.end() && walked->second >= strength) return TSK_WALK_CONT;
  walk->walked[file->meta->addr] = strength;
  walk->current = place;
  walk->current_strength = strength;
  walk->current_size = file->meta->size;
  const auto flags = static_cast<TSK_FS_FILE_WALK_FLAG_ENUM>(TSK_FS_FILE_WALK_FLAG_AONLY |
                                                             TSK_FS_FILE_WALK_FLAG_SLACK);
  if (tsk->fs_file_walk(file, flags, on_block, walk) != 0)
    tsk->error_reset();  // a file whose data the file system no longer knows
  // On NTFS, the named streams of the file are the file's too.
  const int attributes = TSK_FS_TYPE_ISNTFS(walk->fs->ftype) ? tsk->fs_file_attr_getsize(file) : 0;
  for (int i = 0; i < attributes; ++i) {
    const TSK_FS_ATTR* attr = tsk->fs_file_attr_get_idx(file, i);
    if (attr == nullptr || attr->type != TSK_FS_ATTR_TYPE_NTFS_DATA || attr->name == nullptr ||
        attr->name[0] == '\0' || std::strcmp(attr->name, "$Data") == 0 ||
        std::strcmp(attr->name, "N/A") == 0 || (attr->flags & TSK_FS_ATTR_NONRES) == 0)
      continue;
    walk->current_size = attr->size;
    if (tsk->fs_file_walk_type(file, attr->type, attr->id, flags, on_block, walk) != 0)
      tsk->error_reset();
  }
  tsk->error_reset();
  return all_claimed_by_live_files(walk) ? TSK_WALK_STOP : TSK_WALK_CONT;
}

// On NTFS: which MFT entries hold offsets, from where the MFT's own data lies.
struct mft_walk {
  fs_walk* walk;
  std::uint32_t entry_bytes;
};

TSK_WALK_RET_ENUM on_mft_block(TSK_FS_FILE*, TSK_OFF_T file_offset, TSK_DADDR_T address, char*,
                               std::size_t, TSK_FS_BLOCK_FLAG_ENUM flags, void* context) {
  mft_walk* mft = static_cast<mft_walk*>(context);
  fs_walk* walk = mft->walk;
  if ((flags & (TSK_FS_BLOCK_FLAG_RES | TSK_FS_BLOCK_FLAG_SPARSE)) != 0) return TSK_WALK_CONT;
  const std::uint64_t block_start =
      static_cast<std::uint64_t>(walk->fs->offset) + address * walk->fs->block_size;
  for (auto at = std::lower_bound(walk->wanted.begin(), walk->wanted.end(),
                                  std::make_pair(address, std::size_t{0}));
       at != walk->wanted.end() && at->first == address; ++at) {
    const std::uint64_t in_mft =
        static_cast<std::uint64_t>(file_offset) + ((*walk->offsets)[at->second] - block_start);
    walk->wanted_entries[in_mft / mft->entry_bytes].push_back(at->second);
  }
  return TSK_WALK_CONT;
}

void find_wanted_mft_entries(fs_walk* walk) {
  const NTFS_INFO* ntfs = reinterpret_cast<const NTFS_INFO*>(walk->fs);
  if (ntfs->mft_rsize_b == 0) return;
  TSK_FS_FILE* mft_file = tsk->fs_file_open_meta(walk->fs, nullptr, 0);
  if (mft_file == nullptr) {
    tsk->error_reset();
    return;
  }
  mft_walk mft{walk, ntfs->mft_rsize_b};
  if (tsk->fs_file_walk(mft_file, TSK_FS_FILE_WALK_FLAG_AONLY, on_mft_block, &mft) != 0)
    tsk->error_reset();
  tsk->fs_file_close(mft_file);
}

const char* entry_label_of(TSK_FS_TYPE_ENUM type) {
  if (TSK_FS_TYPE_ISNTFS(type)) return "MFT entry";
  if (TSK_FS_TYPE_ISFAT(type)) return "directory entry";
  return "inode";
}

// Whether the sector that holds disk byte `offset` begins as an NTFS boot
// sector does.
bool is_ntfs_boot_sector(const disk_bytes* disk, std::uint64_t offset) {
  static const unsigned char kStart[] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
  unsigned char start[sizeof kStart];
  const std::uint64_t sector = offset / 512 * 512;
  return sector + sizeof start <= disk->size &&
         disk->read(disk->context, sector, start, sizeof start) == NO_ERROR &&
         std::memcmp(start, kStart, sizeof kStart) == 0;
}

// Places every offset of `walk` that lies in its file system.
void walk_file_system(fs_walk* walk, placed_offsets* result) {
  TSK_FS_INFO* fs = walk->fs;
  walk->type_name = tsk->fs_type_toname(fs->ftype);
  walk->entry_label = entry_label_of(fs->ftype);
  for (std::size_t index : walk->indexes) {
    const std::uint64_t in_fs = (*walk->offsets)[index] - static_cast<std::uint64_t>(fs->offset);
    walk->wanted.emplace_back(in_fs / fs->block_size, index);
  }
  std::sort(walk->wanted.begin(), walk->wanted.end());
  if (TSK_FS_TYPE_ISNTFS(fs->ftype)) find_wanted_mft_entries(walk);
  walk->progress->tell(walk->progress->context, walk->type_name.c_str(), 0);
  if (tsk->fs_dir_walk(fs, fs->root_inum,
                       static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_ALLOC |
                                                              TSK_FS_DIR_WALK_FLAG_UNALLOC |
                                                              TSK_FS_DIR_WALK_FLAG_RECURSE),
                       on_file, walk) != 0) {
    result->warnings.push_back("the files of partition " + std::to_string(walk->partition) + " (" +
                               walk->type_name +
                               ") could not all be walked: " + tsk->error_get_errstr());
    tsk->error_reset();
  }
  // What no file claims: free space, the file system's own data, or what
  // lies past the file system's end (NTFS keeps a copy of its boot sector
  // there, in the partition's last sector).
  for (std::size_t index : walk->indexes) {
    if (walk->strength[index] != no_claim) continue;
    const std::uint64_t in_fs = (*walk->offsets)[index] - static_cast<std::uint64_t>(fs->offset);
    const TSK_DADDR_T block = in_fs / fs->block_size;
    find_place place{place_kind::unallocated, walk->partition, walk->type_name, "", false, "", 0};
    if (block > fs->last_block) {
      place.kind = place_kind::outside_file_system;
      if (TSK_FS_TYPE_ISNTFS(fs->ftype) && is_ntfs_boot_sector(walk->disk, (*walk->offsets)[index])) {
        place.kind = place_kind::file_system_data;
        place.path = "backup boot sector";
      }
    } else if ((fs->block_getflags(fs, block) & TSK_FS_BLOCK_FLAG_ALLOC) != 0) {
      place.kind = place_kind::file_system_data;
    }
    walk->claimed[index] = place;
  }
}

std::size_t place_index(placed_offsets* result, const find_place& place) {
  for (std::size_t i = 0; i < result->places.size(); ++i) {
    const find_place& known = result->places[i];
    if (known.kind == place.kind && known.partition == place.partition &&
        known.file_system == place.file_system && known.path == place.path &&
        known.deleted == place.deleted && known.entry == place.entry)
      return i;
  }
  result->places.push_back(place);
  return result->places.size() - 1;
}

// The name of the file system at byte `start`, or "" when none can be read.
std::string file_system_name(TSK_IMG_INFO* image, TSK_OFF_T start) {
  TSK_FS_INFO* fs = tsk->fs_open_img(image, start, TSK_FS_TYPE_DETECT);
  if (fs == nullptr) {
    tsk->error_reset();
    return "";
  }
  std::string name = tsk->fs_type_toname(fs->ftype);
  tsk->fs_close(fs);
  return name;
}

// Walks the file system at byte `start` (of a partition, or of the whole
// disk), placing the offsets of `indexes`; false when there is none there.
bool place_in_file_system(TSK_IMG_INFO* image, TSK_OFF_T start, int partition,
                          const std::vector<std::uint64_t>& offsets,
                          const std::vector<std::size_t>& indexes, const walk_progress& progress,
                          std::vector<find_place>* claimed, placed_offsets* result) {
  TSK_FS_INFO* fs = tsk->fs_open_img(image, start, TSK_FS_TYPE_DETECT);
  if (fs == nullptr) {
    const char* why = tsk->error_get_errstr();
    result->warnings.push_back(
        (partition > 0 ? "partition " + std::to_string(partition) : std::string("the disk")) +
        " holds finds but no file system that can be read" +
        (why != nullptr && why[0] != '\0' ? std::string(" (") + why + ")" : std::string()));
    tsk->error_reset();
    return false;
  }
  fs_walk walk{};
  walk.fs = fs;
  walk.disk = disk_of_image(image);
  walk.partition = partition;
  walk.offsets = &offsets;
  walk.indexes = indexes;
  walk.strength.assign(offsets.size(), no_claim);
  walk.claimed.assign(offsets.size(), find_place{});
  walk.progress = &progress;
  walk_file_system(&walk, result);
  for (std::size_t index : indexes) (*claimed)[index] = walk.claimed[index];
  tsk->fs_close(fs);
  return true;
}

// The indexes of the offsets in [start, end).
std::vector<std::size_t> offsets_in(const std::vector<std::uint64_t>& offsets, std::uint64_t start,
                                    std::uint64_t end) {
  std::vector<std::size_t> indexes;
  for (auto at = std::lower_bound(offsets.begin(), offsets.end(), start);
       at != offsets.end() && *at < end; ++at)
    indexes.push_back(static_cast<std::size_t>(at - offsets.begin()));
  return indexes;
}

}  // namespace

void place_offsets(const disk_bytes& disk, const std::vector<std::uint64_t>& offsets,
                   const walk_progress& progress, placed_offsets* result) {
  std::vector<find_place> claimed(
      offsets.size(), find_place{place_kind::outside_partitions, 0, "", "", false, "", 0});
  std::string error;
  tsk = load_tsk_library(&error);
  TSK_IMG_INFO* image = tsk != nullptr ? open_disk_image(tsk, &disk) : nullptr;
  if (tsk == nullptr) {
    result->warnings.push_back(error);
    claimed.assign(offsets.size(), find_place{place_kind::unknown, 0, "", "", false, "", 0});
  } else if (image == nullptr) {
    result->warnings.push_back("the disk cannot be opened for the walk of the file systems");
    claimed.assign(offsets.size(), find_place{place_kind::unknown, 0, "", "", false, "", 0});
  } else {
    TSK_VS_INFO* vs = tsk->vs_open(image, 0, TSK_VS_TYPE_DETECT);
    if (vs == nullptr) {
      tsk->error_reset();
      // No partition table: a file system on the whole disk, or nothing.
      const std::vector<std::size_t> all = offsets_in(offsets, 0, UINT64_MAX);
      if (!place_in_file_system(image, 0, 0, offsets, all, progress, &claimed, result))
        for (std::size_t index : all)
          claimed[index] = find_place{place_kind::no_file_system, 0, "", "", false, "", 0};
      const std::string name = file_system_name(image, 0);
      if (!name.empty()) result->areas.push_back(disk_area{0, 0, disk.size, name, ""});
    } else {
      const std::vector<int> numbers = partition_numbers(tsk, vs);
      for (TSK_PNUM_T i = 0; i < vs->part_count; ++i) {
        const TSK_VS_PART_INFO* part = tsk->vs_part_get(vs, i);
        if (part == nullptr || numbers[i] == 0) continue;
        const std::uint64_t start = part->start * vs->block_size;
        const std::uint64_t end = (part->start + part->len) * vs->block_size;
        result->areas.push_back(disk_area{numbers[i], start, end,
                                          file_system_name(image, static_cast<TSK_OFF_T>(start)),
                                          part->desc != nullptr ? part->desc : ""});
        const std::vector<std::size_t> inside = offsets_in(offsets, start, end);
        if (inside.empty()) continue;
        if (!place_in_file_system(image, static_cast<TSK_OFF_T>(start), numbers[i], offsets, inside,
                                  progress, &claimed, result))
          for (std::size_t index : inside)
            claimed[index] =
                find_place{place_kind::no_file_system, numbers[i], "", "", false, "", 0};
      }
      tsk->vs_close(vs);
    }
    tsk->img_close(image);
  }
  result->place_of.resize(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i)
    result->place_of[i] = static_cast<std::uint32_t>(place_index(result, claimed[i]));
}

#include "disk/file_contents.h"

#include <tsk/libtsk.h>
// (after the library's main header, which it needs)
#include <tsk/fs/tsk_ntfs.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/byte_order.h"

namespace {

const tsk_library* tsk = nullptr;

// Bytes read from a stream at a time.
constexpr std::size_t kChunkBytes = 1 << 20;
// Warnings about single streams, at most; the rest are counted.
constexpr std::size_t kMaxStreamWarnings = 200;

// Where NTFS keeps its MFT entries: the MFT's own runs, to find the disk
// bytes of an entry that holds resident data.
struct mft_layout {
  std::vector<stream_run> runs;
  std::uint32_t entry_bytes = 0;
  // The last stretch of the disk read for entries: the walk meets entries
  // made one after the other close together, so one read serves many.
  std::uint64_t cached_at = 0;
  std::vector<unsigned char> cached;
};

constexpr std::size_t kMftCacheBytes = 64 * 1024;

// One sector of the MFT at disk byte `offset` (a multiple of 512) into
// `sector`, through the cache.
bool read_mft_sector(const disk_bytes& disk, mft_layout* mft, std::uint64_t offset,
                     unsigned char* sector) {
  if (offset < mft->cached_at || offset + 512 > mft->cached_at + mft->cached.size()) {
    const std::uint64_t start = offset - offset % kMftCacheBytes;
    if (start >= disk.size) return false;
    mft->cached.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMftCacheBytes, disk.size - start)));
    if (disk.read(disk.context, start, mft->cached.data(), mft->cached.size()) != NO_ERROR) {
      mft->cached.clear();
      return false;
    }
    mft->cached_at = start;
    if (offset + 512 > start + mft->cached.size()) return false;
  }
  std::memcpy(sector, mft->cached.data() + (offset - mft->cached_at), 512);
  return true;
}

struct content_walk {
  TSK_FS_INFO* fs;
  const disk_bytes* disk;
  int partition;
  std::string type_name;
  const content_limits* limits;
  const content_sink* sink;
  content_counts* counts;
  std::unordered_set<TSK_INUM_T> read;  // entries read already
  mft_layout mft;
  std::vector<unsigned char> buffer;
  std::size_t warnings = 0;
  bool out_of_budget = false;
};

void warn(content_walk* walk, const std::string& text) {
  walk->warnings += 1;
  if (walk->warnings <= kMaxStreamWarnings) walk->sink->warning(walk->sink->context, text);
}


// The disk byte of byte `offset` of a stream laid out in `runs`, or
// UINT64_MAX where no run holds it (or a sparse one does).
std::uint64_t disk_offset_of(const std::vector<stream_run>& runs, std::uint64_t offset) {
  const auto at = run_from(runs, offset);
  if (at == runs.end() || offset - at->file_offset >= at->length || at->sparse) return UINT64_MAX;
  return at->disk_offset + (offset - at->file_offset);
}

// The runs of a non-resident attribute, in file order, next ones that lie
// one after the other on the disk made one.  False when there are more
// than the limit.
bool runs_of(const content_walk& walk, const TSK_FS_ATTR* attr, std::vector<stream_run>* runs) {
  const std::uint64_t block = walk.fs->block_size;
  const std::uint64_t fs_start = static_cast<std::uint64_t>(walk.fs->offset);
  std::size_t count = 0;
  for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run != nullptr; run = run->next) {
    if (++count > walk.limits->runs_per_stream) return false;
    if ((run->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) != 0 || run->len == 0) continue;
    const bool sparse = (run->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) != 0;
    const stream_run next{run->offset * block, sparse ? 0 : fs_start + run->addr * block,
                          run->len * block, sparse};
    if (!runs->empty()) {
      stream_run& last = runs->back();
      if (last.file_offset + last.length == next.file_offset && last.sparse == next.sparse &&
          (sparse || last.disk_offset + last.length == next.disk_offset)) {
        last.length += next.length;
        continue;
      }
    }
    runs->push_back(next);
  }
  return true;
}

// The MFT's runs and entry size, for the disk bytes of resident data.
void find_mft_layout(content_walk* walk) {
  const NTFS_INFO* ntfs = reinterpret_cast<const NTFS_INFO*>(walk->fs);
  walk->mft.entry_bytes = ntfs->mft_rsize_b;
  TSK_FS_FILE* mft_file = tsk->fs_file_open_meta(walk->fs, nullptr, 0);
  if (mft_file == nullptr) {
    tsk->error_reset();
    return;
  }
  const int attributes = tsk->fs_file_attr_getsize(mft_file);
  for (int i = 0; i < attributes; ++i) {
    const TSK_FS_ATTR* attr = tsk->fs_file_attr_get_idx(mft_file, i);
    if (attr == nullptr || attr->type != TSK_FS_ATTR_TYPE_NTFS_DATA ||
        (attr->flags & TSK_FS_ATTR_NONRES) == 0)
      continue;
    if (!runs_of(*walk, attr, &walk->mft.runs)) walk->mft.runs.clear();
    break;
  }
  tsk->error_reset();
  tsk->fs_file_close(mft_file);
}

// Puts back the bytes that an MFT entry's update sequence stands over at
// the end of each of its sectors; false when the entry is not whole.
bool restore_entry(unsigned char* entry, std::size_t length) {
  if (length < 48 || std::memcmp(entry, "FILE", 4) != 0) return false;
  const std::size_t at = static_cast<std::size_t>(little_endian(entry + 4, 2));
  const std::size_t count = static_cast<std::size_t>(little_endian(entry + 6, 2));
  if (count < 2 || at + 2 * count > length || (count - 1) * 512 > length) return false;
  for (std::size_t i = 1; i < count; ++i) {
    unsigned char* end = entry + i * 512 - 2;
    if (std::memcmp(end, entry + at, 2) != 0) return false;
    std::memcpy(end, entry + at + 2 * i, 2);
  }
  return true;
}

// The offset within its MFT entry of the content of the resident
// attribute of `type` and `id`, or 0 when the entry does not show it.
std::size_t resident_content_at(const unsigned char* entry, std::size_t length, std::uint32_t type,
                                std::uint16_t id) {
  std::size_t at = static_cast<std::size_t>(little_endian(entry + 0x14, 2));
  while (at + 0x18 <= length) {
    const std::uint32_t kind = static_cast<std::uint32_t>(little_endian(entry + at, 4));
    const std::uint32_t size = static_cast<std::uint32_t>(little_endian(entry + at + 4, 4));
    if (kind == 0xFFFFFFFFu || size < 0x18 || size > length - at) return 0;
    if (kind == type && entry[at + 8] == 0 &&
        static_cast<std::size_t>(little_endian(entry + at + 0x0E, 2)) == id)
      return at + static_cast<std::size_t>(little_endian(entry + at + 0x14, 2));
    at += size;
  }
  return 0;
}

// The disk stretches that hold the resident data of `attr` (of `size`
// bytes) in MFT entry `entry`: one per sector of the entry it touches, as
// the MFT's own runs place them.  None when they cannot be told.
std::vector<stream_run> resident_runs(content_walk* walk, TSK_INUM_T entry, const TSK_FS_ATTR* attr,
                                      std::uint64_t size) {
  std::vector<stream_run> runs;
  const std::uint32_t bytes = walk->mft.entry_bytes;
  if (bytes == 0 || bytes > 65536 || walk->mft.runs.empty()) return runs;
  std::vector<unsigned char> raw(bytes);
  std::vector<std::uint64_t> sector_at(bytes / 512);
  for (std::uint32_t s = 0; s < bytes / 512; ++s) {
    sector_at[s] = disk_offset_of(walk->mft.runs, std::uint64_t{entry} * bytes + s * 512);
    if (sector_at[s] == UINT64_MAX ||
        !read_mft_sector(*walk->disk, &walk->mft, sector_at[s], raw.data() + s * 512))
      return runs;
  }
  if (!restore_entry(raw.data(), raw.size())) return runs;
  const std::size_t content = resident_content_at(raw.data(), raw.size(), attr->type, attr->id);
  if (content == 0 || content + size > bytes) return runs;
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t in_entry = content + done;
    const std::uint64_t left_in_sector = 512 - in_entry % 512;
    const std::uint64_t length = std::min(left_in_sector, size - done);
    runs.push_back(stream_run{done, sector_at[in_entry / 512] + in_entry % 512, length, false});
    done += length;
  }
  return runs;
}

// Reads [first, past) of the stream and hands it over in chunks.  False
// when the library could not read it.
bool hand_over(content_walk* walk, const TSK_FS_ATTR* attr, std::uint64_t first, std::uint64_t past,
               const file_stream& stream) {
  bool continues = false;
  walk->buffer.resize(kChunkBytes);
  for (std::uint64_t at = first; at < past;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, past - at));
    const ssize_t got = tsk->fs_attr_read(attr, static_cast<TSK_OFF_T>(at),
                                          reinterpret_cast<char*>(walk->buffer.data()), want,
                                          TSK_FS_FILE_READ_FLAG_NONE);
    if (got <= 0) {
      const char* why = tsk->error_get_errstr();
      warn(walk, stream_name_of(stream) + " (partition " + std::to_string(walk->partition) +
                     "): could not be read from byte " + std::to_string(at) +
                     (why != nullptr && why[0] != '\0' ? std::string(": ") + why : std::string()));
      tsk->error_reset();
      return false;
    }
    walk->counts->bytes += static_cast<std::uint64_t>(got);
    walk->sink->bytes(walk->sink->context, at, walk->buffer.data(), static_cast<std::size_t>(got),
                      continues);
    continues = true;
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Reads [first, past) of a stream kept in plain runs straight off the disk,
// each piece where its run lies: the library would read whole 64 KiB
// stretches into its cache for the few KiB around a join.  False, with
// nothing handed over, where the library must read it: a byte in no run or
// in a sparse one, or past the stream's initialised size (read as zeros).
bool hand_over_from_runs(content_walk* walk, const TSK_FS_ATTR* attr, std::uint64_t first,
                         std::uint64_t past, const file_stream& stream) {
  const std::uint64_t initialised =
      attr->nrd.initsize > 0 ? static_cast<std::uint64_t>(attr->nrd.initsize) : 0;
  if (past > initialised || past - first > kChunkBytes) return false;
  walk->buffer.resize(static_cast<std::size_t>(past - first));
  for (std::uint64_t at = first; at < past;) {
    const auto run = run_from(stream.runs, at);
    if (run == stream.runs.end()) return false;
    const stream_run& holder = *run;
    if (holder.sparse || at >= holder.file_offset + holder.length) return false;
    const std::uint64_t length = std::min(past, holder.file_offset + holder.length) - at;
    if (walk->disk->read(walk->disk->context, holder.disk_offset + (at - holder.file_offset),
                         walk->buffer.data() + (at - first),
                         static_cast<std::size_t>(length)) != NO_ERROR)
      return false;
    at += length;
  }
  walk->counts->bytes += past - first;
  walk->sink->bytes(walk->sink->context, first, walk->buffer.data(),
                    static_cast<std::size_t>(past - first), false);
  return true;
}

// Takes `bytes` of the budget; false, once, with a warning, when it is spent.
bool take_budget(content_walk* walk, std::uint64_t bytes) {
  if (walk->out_of_budget) return false;
  if (walk->counts->bytes + bytes <= walk->limits->total_bytes) return true;
  walk->out_of_budget = true;
  walk->sink->warning(walk->sink->context,
                      "the file systems claim more file data than " +
                          std::to_string(walk->limits->total_bytes) +
                          " bytes (runs over the same clusters again and again?): the rest "
                          "of its files were not read");
  return false;
}

bool is_data_attribute(const TSK_FS_ATTR* attr) {
  return attr->type == TSK_FS_ATTR_TYPE_NTFS_DATA || attr->type == TSK_FS_ATTR_TYPE_DEFAULT ||
         attr->type == TSK_FS_ATTR_TYPE_HFS_DATA;
}

// A data stream's own name: "" for a file's unnamed data.
std::string stream_name(const TSK_FS_ATTR* attr) {
  if (attr->type != TSK_FS_ATTR_TYPE_NTFS_DATA || attr->name == nullptr) return "";
  const std::string name(attr->name, strnlen(attr->name, attr->name_size));
  return name == "N/A" || name == "$Data" ? "" : name;
}

void read_stream(content_walk* walk, const TSK_FS_FILE* file, const TSK_FS_ATTR* attr,
                 file_stream* stream) {
  walk->counts->streams += 1;
  stream->stream = stream_name(attr);
  stream->size = attr->size > 0 ? static_cast<std::uint64_t>(attr->size) : 0;
  if (stream->size == 0) return;
  if ((attr->flags & TSK_FS_ATTR_ENC) != 0) {
    walk->counts->not_read += 1;
    warn(walk, stream_name_of(*stream) + " (partition " + std::to_string(walk->partition) +
                   "): encrypted, not read");
    return;
  }
  stream->runs.clear();
  stream->unit_bytes = 0;
  if ((attr->flags & TSK_FS_ATTR_RES) != 0) {
    stream->storage = stream_storage::resident;
    stream->runs = resident_runs(walk, file->meta->addr, attr, stream->size);
    if (!take_budget(walk, stream->size)) return;
    walk->counts->resident += 1;
    walk->sink->stream(walk->sink->context, *stream);
    if (!hand_over(walk, attr, 0, stream->size, *stream)) walk->counts->not_read += 1;
    return;
  }
  if (!runs_of(*walk, attr, &stream->runs)) {
    walk->counts->not_read += 1;
    warn(walk, stream_name_of(*stream) + " (partition " + std::to_string(walk->partition) +
                   "): its file system claims more than " +
                   std::to_string(walk->limits->runs_per_stream) + " runs for it; not read");
    return;
  }
  if ((attr->flags & TSK_FS_ATTR_COMP) != 0) {
    stream->storage = stream_storage::compressed;
    stream->unit_bytes = std::uint64_t{attr->nrd.compsize} * walk->fs->block_size;
    if (!take_budget(walk, stream->size)) return;
    walk->counts->compressed += 1;
    walk->sink->stream(walk->sink->context, *stream);
    if (!hand_over(walk, attr, 0, stream->size, *stream)) walk->counts->not_read += 1;
    return;
  }
  stream->storage = stream_storage::runs;
  const std::vector<std::uint64_t> joins = stream_joins(stream->runs, stream->size);
  if (joins.empty()) return;
  // Whole, for the containers in it; otherwise only around its joins.
  const bool whole = stream->size <= walk->limits->whole_fragmented_bytes;
  const auto windows =
      whole ? std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, stream->size}}
            : join_windows(joins, stream->size, walk->limits->join_reach);
  std::uint64_t bytes = 0;
  for (const auto& [first, past] : windows) bytes += past - first;
  if (!take_budget(walk, bytes)) return;
  walk->counts->fragmented += 1;
  walk->counts->joins += joins.size();
  walk->sink->stream(walk->sink->context, *stream);
  for (const auto& [first, past] : windows)
    if (!hand_over_from_runs(walk, attr, first, past, *stream) &&
        !hand_over(walk, attr, first, past, *stream)) {
      walk->counts->not_read += 1;
      return;
    }
}

TSK_WALK_RET_ENUM on_file(TSK_FS_FILE* file, const char* directory, void* context) {
  content_walk* walk = static_cast<content_walk*>(context);
  if (walk->out_of_budget) return TSK_WALK_STOP;
  if (file->meta == nullptr || file->name == nullptr) return TSK_WALK_CONT;
  if (file->meta->type != TSK_FS_META_TYPE_REG) return TSK_WALK_CONT;
  const bool name_live = (file->name->flags & TSK_FS_NAME_FLAG_ALLOC) != 0;
  const bool meta_live = (file->meta->flags & TSK_FS_META_FLAG_ALLOC) != 0;
  // A name left behind that leads to an entry a live file uses now: that
  // file is read under its own name.
  if (!name_live && meta_live) return TSK_WALK_CONT;
  if (!walk->read.insert(file->meta->addr).second) return TSK_WALK_CONT;
  walk->counts->files += 1;
  if (walk->counts->files % 256 == 0)
    walk->sink->progress(walk->sink->context, walk->type_name.c_str(), walk->counts->files);
  file_stream stream{walk->partition,
                     walk->type_name,
                     "/" + std::string(directory) + file->name->name,
                     "",
                     file->meta->addr,
                     !meta_live || !name_live,
                     0,
                     stream_storage::runs,
                     0,
                     {}};
  const int attributes = tsk->fs_file_attr_getsize(file);
  for (int i = 0; i < attributes && !walk->out_of_budget; ++i) {
    const TSK_FS_ATTR* attr = tsk->fs_file_attr_get_idx(file, i);
    if (attr == nullptr || (attr->flags & TSK_FS_ATTR_INUSE) == 0 || !is_data_attribute(attr))
      continue;
    read_stream(walk, file, attr, &stream);
  }
  tsk->error_reset();  // a file whose data the file system no longer knows
  return walk->out_of_budget ? TSK_WALK_STOP : TSK_WALK_CONT;
}

void read_file_system(TSK_IMG_INFO* image, TSK_OFF_T start, int partition,
                      const content_limits& limits, const content_sink& sink,
                      content_counts* counts, std::size_t* warnings) {
  TSK_FS_INFO* fs = tsk->fs_open_img(image, start, TSK_FS_TYPE_DETECT);
  if (fs == nullptr) {
    tsk->error_reset();
    return;  // no file system there: nothing to read as files
  }
  content_walk walk{};
  walk.fs = fs;
  walk.disk = disk_of_image(image);
  walk.partition = partition;
  walk.type_name = tsk->fs_type_toname(fs->ftype);
  walk.limits = &limits;
  walk.sink = &sink;
  walk.counts = counts;
  walk.warnings = *warnings;
  if (TSK_FS_TYPE_ISNTFS(fs->ftype)) find_mft_layout(&walk);
  sink.progress(sink.context, walk.type_name.c_str(), counts->files);
  if (tsk->fs_dir_walk(fs, fs->root_inum,
                       static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_ALLOC |
                                                              TSK_FS_DIR_WALK_FLAG_UNALLOC |
                                                              TSK_FS_DIR_WALK_FLAG_RECURSE),
                       on_file, &walk) != 0 &&
      !walk.out_of_budget) {
    sink.warning(sink.context, "the files of partition " + std::to_string(partition) + " (" +
                                   walk.type_name +
                                   ") could not all be read: " + tsk->error_get_errstr());
  }
  tsk->error_reset();
  if (walk.warnings > kMaxStreamWarnings && *warnings <= kMaxStreamWarnings)
    sink.warning(sink.context, "and more files that could not be read (" +
                                   std::to_string(walk.warnings - kMaxStreamWarnings) +
                                   " not told one by one)");
  *warnings = walk.warnings;
  tsk->fs_close(fs);
}

}  // namespace

std::vector<std::uint64_t> stream_joins(const std::vector<stream_run>& runs, std::uint64_t size) {
  std::vector<std::uint64_t> joins;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const stream_run& last = runs[i - 1];
    const stream_run& next = runs[i];
    if (next.file_offset >= size) break;
    if (next.file_offset != last.file_offset + last.length) continue;  // a gap: not read here
    if (!last.sparse && !next.sparse && last.disk_offset + last.length == next.disk_offset)
      continue;
    if (last.sparse && next.sparse) continue;
    joins.push_back(next.file_offset);
  }
  return joins;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> join_windows(
    const std::vector<std::uint64_t>& joins, std::uint64_t size, std::uint64_t reach) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  for (const std::uint64_t join : joins) {
    const std::uint64_t first = join > reach ? join - reach : 0;
    const std::uint64_t past = std::min(size, join + reach);
    if (!windows.empty() && windows.back().second >= first)
      windows.back().second = std::max(windows.back().second, past);
    else
      windows.emplace_back(first, past);
  }
  return windows;
}

void read_file_contents(const disk_bytes& disk, const content_limits& limits,
                        const content_sink& sink, content_counts* counts) {
  std::string error;
  tsk = load_tsk_library(&error);
  if (tsk == nullptr) {
    sink.warning(sink.context, error);
    return;
  }
  TSK_IMG_INFO* image = open_disk_image(tsk, &disk);
  if (image == nullptr) {
    sink.warning(sink.context, "the disk cannot be opened to read its files");
    return;
  }
  std::size_t warnings = 0;
  TSK_VS_INFO* vs = tsk->vs_open(image, 0, TSK_VS_TYPE_DETECT);
  if (vs == nullptr) {
    tsk->error_reset();
    read_file_system(image, 0, 0, limits, sink, counts, &warnings);
  } else {
    const std::vector<int> numbers = partition_numbers(tsk, vs);
    for (TSK_PNUM_T i = 0; i < vs->part_count; ++i) {
      const TSK_VS_PART_INFO* part = tsk->vs_part_get(vs, i);
      if (part == nullptr || numbers[i] == 0) continue;
      read_file_system(image, static_cast<TSK_OFF_T>(part->start * vs->block_size), numbers[i],
                       limits, sink, counts, &warnings);
    }
    tsk->vs_close(vs);
  }
  tsk->img_close(image);
}

std::string stream_name_of(const file_stream& stream) {
  return stream.stream.empty() ? stream.path : stream.path + ":" + stream.stream;
}

std::vector<stream_run>::const_iterator run_from(const std::vector<stream_run>& runs,
                                                 std::uint64_t offset) {
  const auto after = std::upper_bound(
      runs.begin(), runs.end(), offset,
      [](std::uint64_t value, const stream_run& run) { return value < run.file_offset; });
  return after == runs.begin() ? runs.end() : after - 1;
}

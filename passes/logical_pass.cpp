#include "passes/logical_pass.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <map>

#include "base/bounded_child.h"
#include "base/console.h"
#include "base/identity.h"
#include "base/printable.h"
#include "disk/file_contents.h"
#include "passes/logical_records.h"
#include "passes/stop_signals.h"
#include "search/container_search.h"
#include "search/decoded_scan.h"

namespace {

// The child's address space, at most.
constexpr std::uint64_t kReaderMemoryBytes = 1024ull * 1024 * 1024;
// No word from the child for this long ends it; nor may it read for
// longer than an hour and a second for every MiB of the disk.
constexpr int kReaderSilenceSeconds = 30;
constexpr int kReaderBaseSeconds = 3600;
// Occurrences of one pattern in one stream that a find carries, at most.
constexpr std::uint32_t kKeptPerStreamPattern = 1000;
constexpr std::size_t kMaxWarnings = 1000;
// A compressed or fragmented stream of at most this many bytes has the
// containers in it searched as the file holds them (/DECODE).
constexpr std::uint64_t kMaxDecodedFileBytes = 64u << 20;

void keep_surface_find(void* state, const find_record& find) {
  surface_finds* kept = static_cast<surface_finds*>(state);
  if (find.kind != find_kind::keyword) return;
  for (std::uint32_t i = 0; i < find.count; ++i) {
    const occurrence& found = find.occurrences[i];
    if (kept->seen.size() >= kMaxSurfaceFinds) {
      kept->overflow = true;
      return;
    }
    kept->seen.insert(found.origin == nullptr
                          ? surface_finds::key{found.start, UINT64_MAX, 0, find.word->index,
                                               find.form}
                          : decoded_key(found, *found.origin, found.origin->container_offset,
                                        find.word->index, find.form));
  }
}

void ignore_disk(void*, const disk_description&) {}
void ignore_plan(void*, const search_plan&) {}
void ignore_places(void*, const places_found&) {}
void ignore_end(void*, const search_end&) {}

// ---- The child: reads the files and sends what it reads. ----

// What the child has to say goes out in batches: a frame per small file
// would cost a write each.  A batch leaves at 64 KiB, and at least once a
// second while the reading goes on, so that the parent hears it is alive.
constexpr std::size_t kBatchBytes = 64 * 1024;

struct reader_channel {
  int fd;
  const physical_disk* disk;
  std::chrono::steady_clock::time_point last_word;
  std::string batch;
};

void flush_batch(reader_channel* channel) {
  if (!channel->batch.empty()) send_to_parent(channel->fd, channel->batch);
  channel->batch.clear();
  channel->last_word = std::chrono::steady_clock::now();
}

void keep_talking(reader_channel* channel) {
  if (std::chrono::steady_clock::now() - channel->last_word < std::chrono::seconds(1)) return;
  if (channel->batch.empty()) channel->batch = alive_frame();
  flush_batch(channel);
}

void send_frame(void* context, const std::string& frame) {
  reader_channel* channel = static_cast<reader_channel*>(context);
  if (frame.size() >= kBatchBytes) {
    flush_batch(channel);
    send_to_parent(channel->fd, frame);
    return;
  }
  channel->batch += frame;
  if (channel->batch.size() >= kBatchBytes) flush_batch(channel);
  keep_talking(channel);
}

APIRET reader_read(void* context, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  reader_channel* channel = static_cast<reader_channel*>(context);
  keep_talking(channel);
  return read_disk_bytes(channel->disk, offset, buffer, length);
}

void send_stream(void* context, const file_stream& stream) {
  send_frame(context, stream_frame(stream));
}

void send_bytes(void* context, std::uint64_t file_offset, const unsigned char* data,
                std::size_t length, bool continues) {
  send_frame(context, bytes_frame(file_offset, continues, data, length));
}

void send_warning(void* context, const std::string& text) {
  send_frame(context, text_frame('W', text));
}

void send_progress(void* context, const char* what, std::uint64_t files) {
  send_frame(context, progress_frame(files, what));
}

[[noreturn]] void run_reader(int fd, const physical_disk& disk, std::uint64_t size,
                             const content_limits& limits, pid_t parent,
                             const std::vector<int>& keep) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, SIG_DFL);
  if (silence_standard_streams() != 0) _exit(1);
  const std::uint64_t address_space = address_space_cap(kReaderMemoryBytes);
  const child_bounds bounds{parser_identity(unchanged_identity()), address_space, keep.data(),
                            static_cast<int>(keep.size()), true};
  if (const int error = enter_bounded_child(bounds, parent)) {
    send_to_parent(fd, text_frame('W', std::string("the reading of the files cannot be bounded: ") +
                                           std::strerror(error)));
    _exit(1);
  }
  reader_channel channel{fd, &disk, std::chrono::steady_clock::now(), {}};
  const disk_bytes bytes{&channel, reader_read, size};
  const content_sink sink{&channel, send_stream, send_bytes, send_warning, send_progress};
  content_counts counts{};
  read_file_contents(bytes, limits, sink, &counts);
  flush_batch(&channel);
  send_to_parent(fd, counts_frame(counts));
  send_to_parent(fd, end_frame());
  _exit(0);
}

// ---- The parent: searches what the child sends. ----

struct kept_occurrence {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t context_start;
  std::string context;
  std::vector<disk_piece> pieces;
};

struct pattern_finds {
  std::vector<kept_occurrence> kept;
  std::uint64_t total = 0;
};

struct logical_search {
  const logical_inputs* in;
  const find_sink* out;
  std::vector<keyword_tally>* tallies;
  logical_summary* summary;
  decoded_scan* scan = nullptr;
  file_stream stream{};
  bool have_stream = false;
  bool in_segment = false;
  std::uint64_t segment_base = 0;
  std::uint64_t segment_end = 0;                 // file offset just past the segment's last byte
  std::map<std::uint32_t, pattern_finds> finds;  // of the stream, by pattern
  // With /DECODE: the stream's bytes from its first on, while they come
  // whole, and where a container's signature stands in them.
  std::vector<unsigned char> content;
  bool content_whole = false;
  std::vector<std::uint64_t> starts;
  container_finds found_inside;
  // Disk bytes where a container starts that decoded to its end as its
  // file holds it.
  std::vector<std::uint64_t> decoded_whole;
  std::string error;
  bool ended = false;  // the child said it read every file
};

// The stream's file as a place, as the walk of the file systems names one.
find_place place_of_stream(const file_stream& stream) {
  const std::string& type = stream.file_system;
  const char* label = type.rfind("ntfs", 0) == 0             ? "MFT entry"
                      : type.find("fat") != std::string::npos ? "directory entry"
                                                              : "inode";
  return find_place{place_kind::file, stream.partition, type, stream.path, stream.deleted, label,
                    stream.entry};
}

disk_piece piece_at(const disk_geometry& geometry, std::uint64_t start, std::uint64_t length) {
  const std::uint64_t lba = start / kSectorSize;
  return disk_piece{start, length, lba, sector_of_lba(geometry, lba)};
}

// The disk stretches that bytes [first, past) of the stream lie in, as
// its runs place them (sparse runs hold none).
std::vector<disk_piece> pieces_in_runs(const logical_search& search, std::uint64_t first,
                                       std::uint64_t past) {
  std::vector<disk_piece> pieces;
  // The runs are in file order: from the one that holds `first` on.
  const std::vector<stream_run>& runs = search.stream.runs;
  const auto holder = run_from(runs, first);
  for (auto it = holder == runs.end() ? runs.begin() : holder;
       it != runs.end() && it->file_offset < past; ++it) {
    const stream_run& run = *it;
    const std::uint64_t run_end = run.file_offset + run.length;
    if (run_end <= first || run.sparse) continue;
    const std::uint64_t from = std::max(first, run.file_offset);
    const std::uint64_t to = std::min(past, run_end);
    const std::uint64_t start = run.disk_offset + (from - run.file_offset);
    if (!pieces.empty() && pieces.back().start + pieces.back().length == start)
      pieces.back().length += to - from;
    else
      pieces.push_back(piece_at(search.in->geometry, start, to - from));
  }
  return pieces;
}

// For compressed bytes [first, past): the first sector of each compression
// unit they were decoded from, with the unit's clusters on the disk.
std::vector<disk_piece> compression_units(const logical_search& search, std::uint64_t first,
                                          std::uint64_t past) {
  std::vector<disk_piece> pieces;
  const std::uint64_t unit = search.stream.unit_bytes;
  for (std::uint64_t u = first / unit; u <= (past - 1) / unit; ++u) {
    const std::vector<disk_piece> clusters = pieces_in_runs(search, u * unit, (u + 1) * unit);
    if (clusters.empty()) continue;
    std::uint64_t length = 0;
    for (const disk_piece& cluster : clusters) length += cluster.length;
    pieces.push_back(piece_at(search.in->geometry, clusters[0].start, length));
  }
  return pieces;
}

// Where the byte of the stream at `start` (a container's first) lies on
// the disk: its run's stretch, or for compressed data its compression unit.
std::vector<disk_piece> pieces_at(const logical_search& search, std::uint64_t start) {
  return search.stream.storage == stream_storage::compressed
             ? compression_units(search, start, start + 1)
             : pieces_in_runs(search, start, start + 1);
}

// Whether the first search could see occurrence [first, past) of
// `pattern` as it lies: its bytes one stretch of the disk, and, where the
// stream is not kept as plain runs, told there already.
bool seen_on_the_surface(const logical_search& search, std::uint32_t pattern, std::uint64_t first,
                         std::uint64_t past, const std::vector<disk_piece>& raw) {
  if (raw.size() != 1 || raw[0].length != past - first) return false;
  if (search.stream.storage == stream_storage::runs) return true;
  const pattern_info& info = search.in->patterns->patterns[pattern];
  return search.in->surface->seen.count(
             surface_finds::key{raw[0].start, UINT64_MAX, 0, info.keyword_index, info.form}) > 0;
}

void keep_match(logical_search* search, const decoded_match& match, std::uint64_t total) {
  const std::uint64_t first = search->segment_base + match.start;
  const std::uint64_t past = search->segment_base + match.end;
  const std::vector<disk_piece> raw = pieces_in_runs(*search, first, past);
  if (seen_on_the_surface(*search, match.pattern, first, past, raw)) return;
  pattern_finds& finds = search->finds[match.pattern];
  finds.total += total;
  if (finds.kept.size() >= kKeptPerStreamPattern) return;
  const unsigned char* context = decoded_context_bytes(search->scan) + match.context_at;
  finds.kept.push_back(kept_occurrence{
      first, past, search->segment_base + match.context_start,
      std::string(reinterpret_cast<const char*>(context), match.context_length),
      search->stream.storage == stream_storage::compressed ? compression_units(*search, first, past)
                                                           : raw});
}

// The segment's data has ended: its occurrences kept or dropped.
void end_segment(logical_search* search) {
  if (!search->in_segment) return;
  search->in_segment = false;
  end_decoded_data(search->scan);
  const pattern_table& table = *search->in->patterns;
  const std::vector<decoded_match>& matches = decoded_matches(search->scan);
  std::map<std::uint32_t, std::uint64_t> kept_of;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const decoded_match& match = matches[i];
    if (table.patterns[match.pattern].kind == find_kind::container_start &&
        search->content_whole)
      search->starts.push_back(search->segment_base + match.start);
    if (table.patterns[match.pattern].kind != find_kind::keyword) continue;
    kept_of[match.pattern] += 1;
    if (table.forms_may_overlap && told_in_an_earlier_form(table, matches, i)) continue;
    keep_match(search, match, 1);
  }
  // Past what the scan keeps of one pattern, the rest are counted as they
  // were found.
  for (const auto& [pattern, kept] : kept_of) {
    const std::uint64_t all = decoded_count(search->scan, pattern);
    if (all > kept) search->finds[pattern].total += all - kept;
  }
}

const char* storage_label(stream_storage storage) {
  switch (storage) {
    case stream_storage::runs:
      return "fragmented";
    case stream_storage::compressed:
      return "compressed";
    case stream_storage::resident:
      return "resident";
  }
  return "";
}

// The disk's sector `lba` into `sector`, for the window a find shows;
// zeros where it cannot be read.
void read_find_sector(const logical_inputs& in, std::uint64_t lba, unsigned char* sector) {
  if (read_disk_bytes(in.disk, lba * kSectorSize, sector, kSectorSize) != NO_ERROR)
    std::memset(sector, 0, kSectorSize);
}

// Tells `find`, numbered next among the run's finds, whole: a stop waits
// for its line's end.
void tell_numbered(logical_search* search, find_record* find) {
  match_tracker* tracker = search->in->tracker;
  tracker->report_ordinal += 1;
  tracker->found = true;
  find->ordinal = tracker->report_ordinal;
  const stop_signals_held held = hold_stop_signals();
  search->out->found(search->out->state, *find);
  release_stop_signals(held);
  search->summary->finds += 1;
}

// One find of the stream for one pattern: its occurrences, each with its
// pieces, told as data read from the file.
void tell_pattern(logical_search* search, std::uint32_t pattern, const pattern_finds& found) {
  const logical_inputs& in = *search->in;
  const pattern_info& info = in.patterns->patterns[pattern];
  const std::string name = stream_name_of(search->stream);
  std::vector<occurrence> occurrences;
  std::vector<decoded_origin> origins;
  std::vector<disk_piece> pieces;
  std::vector<unsigned char> context;
  const find_place place = place_of_stream(search->stream);
  for (const kept_occurrence& kept : found.kept) {
    pieces.insert(pieces.end(), kept.pieces.begin(), kept.pieces.end());
    context.insert(context.end(), kept.context.begin(), kept.context.end());
  }
  const std::uint64_t first_disk =
      !found.kept[0].pieces.empty() ? found.kept[0].pieces[0].start : 0;
  const container_link link{search->stream.stream.empty() ? "file" : "file stream",
                            reinterpret_cast<const unsigned char*>(name.data()),
                            static_cast<std::uint32_t>(name.size()), first_disk};
  std::size_t piece_at_index = 0;
  std::size_t context_at = 0;
  for (const kept_occurrence& kept : found.kept) {
    const std::uint64_t disk = !kept.pieces.empty() ? kept.pieces[0].start : first_disk;
    origins.push_back(decoded_origin{
        disk, &link, 1, "complete", true, "not checked", "", found.total, kept.context_start,
        context.data() + context_at, static_cast<std::uint32_t>(kept.context.size()),
        storage_label(search->stream.storage), pieces.data() + piece_at_index,
        static_cast<std::uint32_t>(kept.pieces.size()), &place});
    piece_at_index += kept.pieces.size();
    context_at += kept.context.size();
  }
  for (std::size_t i = 0; i < found.kept.size(); ++i)
    occurrences.push_back(occurrence{found.kept[i].start, found.kept[i].end, &origins[i]});
  unsigned char sector[kSectorSize];
  const std::uint64_t lba = first_disk / kSectorSize;
  read_find_sector(in, lba, sector);
  find_record find{find_kind::keyword,
                   sector_of_lba(in.geometry, lba),
                   lba,
                   &in.patterns->words[info.keyword_index],
                   info.form,
                   info.bytes,
                   info.length,
                   static_cast<std::uint32_t>(occurrences.size()),
                   occurrences.data(),
                   0,
                   byte_window{sector, 0, 0},
                   0,
                   0};
  tell_numbered(search, &find);
  keyword_tally& tally = (*search->tallies)[info.keyword_index];
  tally.occurrences[static_cast<int>(info.form)] += found.total;
}

std::size_t read_content(void* state, std::uint64_t offset, std::size_t want,
                         const unsigned char** data) {
  const std::vector<unsigned char>& content = *static_cast<std::vector<unsigned char>*>(state);
  if (offset >= content.size()) return 0;
  *data = content.data() + offset;
  return static_cast<std::size_t>(std::min<std::uint64_t>(want, content.size() - offset));
}

// The finds of the container that starts at byte `start` of the stream, as
// the file holds it: each chain begins with the file, each find is placed
// where the container starts on the disk, and an occurrence the search of
// the disk's bytes told in the same container is left out.
void tell_file_container(logical_search* search, std::uint64_t start) {
  const logical_inputs& in = *search->in;
  const container_finds& found = search->found_inside;
  // Its stored data is the file's own bytes, searched as such already.
  if (found.claimed_end > found.claimed_start) return;
  const std::vector<disk_piece> pieces = pieces_at(*search, start);
  const std::uint64_t disk = pieces.empty() ? 0 : pieces[0].start;
  const std::string name = stream_name_of(search->stream);
  const container_link file{search->stream.stream.empty() ? "file" : "file stream",
                            reinterpret_cast<const unsigned char*>(name.data()),
                            static_cast<std::uint32_t>(name.size()), disk};
  const find_place place = place_of_stream(search->stream);
  // Every occurrence kept, with its chain behind the file's link.
  std::vector<std::uint32_t> kept;
  std::size_t links = 0;
  for (const find_record& find : found.finds)
    for (std::uint32_t i = 0; i < find.count; ++i) {
      const occurrence& at = find.occurrences[i];
      const surface_finds::key key = decoded_key(at, *at.origin, disk, find.word->index, find.form);
      kept.push_back(in.surface->seen.count(key) > 0 ? 0 : 1);
      links += at.origin->chain_length + 1;
    }
  std::vector<container_link> chains;
  std::vector<decoded_origin> origins;
  std::vector<occurrence> occurrences;
  chains.reserve(links);
  origins.reserve(kept.size());
  occurrences.reserve(kept.size());
  std::size_t k = 0;
  for (const find_record& find : found.finds)
    for (std::uint32_t i = 0; i < find.count; ++i, ++k) {
      if (kept[k] == 0) continue;
      const occurrence& at = find.occurrences[i];
      decoded_origin origin = *at.origin;
      const std::size_t chain_at = chains.size();
      chains.push_back(file);
      chains.insert(chains.end(), origin.chain, origin.chain + origin.chain_length);
      origin.chain = chains.data() + chain_at;
      origin.chain_length += 1;
      origin.container_offset = disk;
      origin.storage = storage_label(search->stream.storage);
      origin.pieces = pieces.data();
      origin.piece_count = static_cast<std::uint32_t>(pieces.size());
      origin.file_place = &place;
      origins.push_back(origin);
      occurrences.push_back(occurrence{at.start, at.end, &origins.back()});
    }
  unsigned char sector[kSectorSize];
  const std::uint64_t lba = disk / kSectorSize;
  read_find_sector(in, lba, sector);
  std::size_t next = 0;
  k = 0;
  std::vector<bool> counted(search->tallies->size(), false);
  for (const find_record& find : found.finds) {
    find_record told = find;
    told.count = 0;
    told.occurrences = occurrences.data() + next;
    for (std::uint32_t i = 0; i < find.count; ++i, ++k) told.count += kept[k];
    if (told.count == 0) continue;
    next += told.count;
    told.lba = lba;
    told.where = sector_of_lba(in.geometry, lba);
    told.bytes = byte_window{sector, 0, 0};
    tell_numbered(search, &told);
    keyword_tally& tally = (*search->tallies)[find.word->index];
    tally.occurrences[static_cast<int>(find.form)] += told.occurrences[0].origin->total;
    if (!counted[find.word->index]) tally.sectors += 1;
    counted[find.word->index] = true;
  }
}

// The containers from `first` on in the run's list of those that did not
// decode to their end lie in the stream, in the container at its byte
// `start`: placed where that starts on the disk, in the file.
void place_troubles_in_file(logical_search* search, std::uint64_t start, std::size_t first) {
  std::vector<container_trouble>& troubles = search->in->decoding->troubles;
  if (first >= troubles.size()) return;
  const std::vector<disk_piece> pieces = pieces_at(*search, start);
  const disk_piece at = pieces.empty() ? piece_at(search->in->geometry, 0, 0) : pieces[0];
  const std::string name = stream_name_of(search->stream);
  for (std::size_t i = first; i < troubles.size(); ++i) {
    troubles[i].disk_offset = at.start;
    troubles[i].lba = at.lba;
    troubles[i].where = at.where;
    troubles[i].place = std::string(search->stream.deleted ? "deleted file " : "file ") + name +
                        " at its byte " + std::to_string(start);
  }
}

// The containers whose signatures stand in the stream, searched in the
// order they start, as the file holds them.
void search_file_containers(logical_search* search) {
  const logical_inputs& in = *search->in;
  std::sort(search->starts.begin(), search->starts.end());
  search->starts.erase(std::unique(search->starts.begin(), search->starts.end()),
                       search->starts.end());
  const byte_source source{&search->content, read_content};
  for (const std::uint64_t start : search->starts) {
    const std::uint32_t numbered = in.tracker->report_ordinal;
    const std::size_t troubles = in.decoding->troubles.size();
    std::string error;
    search->found_inside = container_finds{};
    const bool searched = search_container(in.searcher, source, start, in.geometry, in.tracker,
                                           in.decoding, &search->found_inside, &error);
    // Numbered again as told.
    in.tracker->report_ordinal = numbered;
    place_troubles_in_file(search, start, troubles);
    if (searched && in.decoding->troubles.size() == troubles) {
      const std::vector<disk_piece> at = pieces_in_runs(*search, start, start + 1);
      if (!at.empty() && search->stream.storage == stream_storage::runs)
        search->decoded_whole.push_back(at[0].start);
    }
    if (!searched) {
      if (!error.empty()) search->error = error;
      if (!error.empty()) return;
      continue;
    }
    tell_file_container(search, start);
  }
}

// The stream has ended: its finds told, one per pattern.
void end_stream(logical_search* search) {
  end_segment(search);
  if (!search->have_stream) return;
  search->have_stream = false;
  std::vector<bool> counted(search->tallies->size(), false);
  for (const auto& [pattern, found] : search->finds) {
    if (found.kept.empty()) continue;
    tell_pattern(search, pattern, found);
    // A stream counts as one sector of each keyword found in it.
    const std::uint32_t word = search->in->patterns->patterns[pattern].keyword_index;
    if (!counted[word]) (*search->tallies)[word].sectors += 1;
    counted[word] = true;
  }
  search->finds.clear();
  if (search->content_whole && search->content.size() == search->stream.size &&
      !search->starts.empty())
    search_file_containers(search);
  search->content.clear();
  search->starts.clear();
}

bool take_bytes(logical_search* search, const unsigned char* payload, std::size_t length) {
  std::uint64_t offset = 0;
  bool continues = false;
  const unsigned char* data = nullptr;
  std::size_t data_length = 0;
  if (!read_bytes_frame(payload, length, &offset, &continues, &data, &data_length)) return false;
  // Bytes of the stream told, within its size.
  if (!search->have_stream || offset > search->stream.size ||
      data_length > search->stream.size - offset)
    return false;
  if (continues && (!search->in_segment || offset != search->segment_end)) return false;
  if (!continues) {
    end_segment(search);
    begin_decoded_data(search->scan);
    search->in_segment = true;
    search->segment_base = offset;
  }
  search->segment_end = offset + data_length;
  if (search->content_whole && offset == search->content.size() &&
      search->content.size() + data_length <= kMaxDecodedFileBytes) {
    search->content.insert(search->content.end(), data, data + data_length);
  } else {
    search->content_whole = false;
    search->content.clear();
  }
  if (!scan_decoded_piece(search->scan, data, data_length, &search->error)) return false;
  return true;
}

// One frame of the child's.  False when it is not one it may send.
bool take_frame(logical_search* search, char kind, const unsigned char* payload, std::size_t length,
                bool status_line) {
  switch (kind) {
    case 'S':
      end_stream(search);
      if (!read_stream_frame(payload, length, &search->stream)) return false;
      search->have_stream = true;
      search->content.clear();
      search->starts.clear();
      // A resident stream's containers are decoded where it lies on the disk.
      search->content_whole = search->in->searcher != nullptr &&
                              search->stream.storage != stream_storage::resident;
      return true;
    case 'B':
      return take_bytes(search, payload, length);
    case 'W':
      if (search->summary->warnings.size() >= kMaxWarnings) return false;
      search->summary->warnings.emplace_back(reinterpret_cast<const char*>(payload), length);
      return true;
    case 'P': {
      std::uint64_t files = 0;
      std::string what;
      if (!read_progress_frame(payload, length, &files, &what)) return false;
      if (status_line) {
        const std::string text = "Files: reading the " + printable(what) + " file system, " +
                                 std::to_string(files) + " files so far";
        console_draw_status(text.c_str());
      }
      return true;
    }
    case 'C': {
      content_counts counts{};
      if (!read_counts_frame(payload, length, &counts)) return false;
      logical_summary* summary = search->summary;
      summary->files = counts.files;
      summary->streams = counts.streams;
      summary->fragmented = counts.fragmented;
      summary->joins = counts.joins;
      summary->compressed = counts.compressed;
      summary->resident = counts.resident;
      summary->not_read = counts.not_read;
      summary->bytes = counts.bytes;
      return true;
    }
    case 'E':
      end_stream(search);
      search->ended = true;
      return true;
    case '.':
      return true;
  }
  return false;
}

// Reads the child's frames until it closes its end, and ends it when it
// breaks a limit.  The reason it was ended, or "".
std::string listen_to_reader(int fd, pid_t child, int total_seconds, bool status_line,
                             logical_search* search) {
  std::vector<unsigned char> pending;
  std::vector<unsigned char> buffer(1 << 20);
  stall_timer silence;
  stall_timer whole;
  start_stall_timer(&silence, kReaderSilenceSeconds);
  start_stall_timer(&whole, total_seconds);
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(
        &wait, 1, std::min(milliseconds_until_stalled(silence), milliseconds_until_stalled(whole)));
    if (ready < 0 && errno == EINTR) continue;
    std::string stopped;
    if (stalled(silence))
      stopped = "it made no progress for " + std::to_string(kReaderSilenceSeconds) + " seconds";
    else if (stalled(whole))
      stopped = "it took longer than " + std::to_string(total_seconds) + " seconds";
    if (stopped.empty() && ready > 0) {
      const ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return "";
      pending.insert(pending.end(), buffer.begin(), buffer.begin() + got);
      std::size_t at = 0;
      while (stopped.empty() && pending.size() - at >= kFrameHeaderBytes) {
        char kind = 0;
        std::uint32_t length = 0;
        if (!read_frame_header(pending.data() + at, &kind, &length)) {
          stopped = "it sent what is not a frame of its";
          break;
        }
        if (pending.size() - at - kFrameHeaderBytes < length) break;
        note_progress(&silence);
        if (!take_frame(search, kind, pending.data() + at + kFrameHeaderBytes, length, status_line))
          stopped = search->error.empty() ? "it sent what a reading of files cannot hold"
                                          : "the search failed: " + search->error;
        at += kFrameHeaderBytes + length;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (!stopped.empty()) {
      kill(child, SIGKILL);
      return stopped + " and was ended";
    }
  }
}

}  // namespace

surface_finds::key decoded_key(const occurrence& found, const decoded_origin& origin,
                               std::uint64_t container, std::uint32_t word, text_form form) {
  // The outermost link's offset is a disk byte, which the container's own
  // start says already; an inner one's is where it starts in the data
  // before it.
  const std::uint64_t inner =
      origin.chain_length > 1 ? origin.chain[origin.chain_length - 1].offset * 8 + origin.chain_length
                              : origin.chain_length;
  return surface_finds::key{found.start, container, inner, word, form};
}

report make_surface_report(surface_finds* kept) {
  return report{kept, ignore_disk, ignore_plan, keep_surface_find, ignore_places, ignore_end};
}

bool run_logical_pass(const logical_inputs& in, const find_sink& out,
                      std::vector<keyword_tally>* tallies, logical_summary* summary,
                      std::string* error) {
  logical_search search;
  search.in = &in;
  search.out = &out;
  search.tallies = tallies;
  search.summary = summary;
  search.scan = new_decoded_scan(*in.finder, kKeptPerStreamPattern, error);
  if (search.scan == nullptr) return false;
  const content_limits limits{in.finder->longest + kContextBytes, 2 * in.disk_bytes + (256u << 20),
                              kMaxRunsPerStream,
                              in.searcher != nullptr ? kMaxDecodedFileBytes : 0};
  settle_disk(in.disk);
  std::vector<int> keep;
  descriptors_of_disk(in.disk, &keep);
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    summary->failure = std::string("the files cannot be read: ") + std::strerror(errno);
    free_decoded_scan(search.scan);
    return true;
  }
  keep.push_back(channel[1]);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    summary->failure = std::string("the files cannot be read: ") + std::strerror(errno);
    close(channel[0]);
    close(channel[1]);
    free_decoded_scan(search.scan);
    return true;
  }
  if (child == 0) {
    close(channel[0]);
    run_reader(channel[1], *in.disk, in.disk_bytes, limits, parent, keep);
  }
  close(channel[1]);
  const bool status_line = console_has_status_line();
  note_reading_files();
  const int total_seconds =
      kReaderBaseSeconds + static_cast<int>(std::min<std::uint64_t>(in.disk_bytes >> 20, 1u << 30));
  std::string failure = listen_to_reader(channel[0], child, total_seconds, status_line, &search);
  close(channel[0]);
  if (status_line) console_clear_status();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // What was read before it ended is searched and told.
  end_stream(&search);
  if (failure.empty() && !search.ended)
    failure = how_child_ended(status, "it ended before every file was read");
  if (!failure.empty()) summary->failure = "the reading of the files failed: " + failure;
  free_decoded_scan(search.scan);
  // A container the search of the disk's bytes could not decode to its end
  // that its file holds whole is none of those.
  if (in.decoding != nullptr) {
    std::sort(search.decoded_whole.begin(), search.decoded_whole.end());
    const auto before = in.decoding->troubles.size();
    std::erase_if(in.decoding->troubles, [&](const container_trouble& trouble) {
      return trouble.place.empty() &&
             std::binary_search(search.decoded_whole.begin(), search.decoded_whole.end(),
                                trouble.disk_offset);
    });
    summary->containers_read_whole = before - in.decoding->troubles.size();
  }
  if (!search.error.empty()) {
    *error = search.error;
    return false;
  }
  return true;
}

#include "search/container_search.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "search/decoded_scan.h"
#include "search/tar_index.h"
#include "search/xml_text.h"

namespace {

// Decoded bytes of a container kept at hand for the containers inside it,
// and how far before a read the window starts (a PDF stream's dictionary).
constexpr std::size_t kInnerWindowBytes = 4 << 20;
constexpr std::size_t kInnerLookBack = 4096;

// The scans of one depth: the decoded bytes, and an XML member's text as a
// reader sees it.
struct level_scans {
  decoded_scan* scan = nullptr;
  decoded_scan* text_scan = nullptr;
  // The container being decoded: whether it is XML (told by its name or
  // its first bytes), and its text as it is taken out.
  const std::string* member_name = nullptr;
  bool first_piece = true;
  bool is_xml = false;
  xml_text_state xml{};
  std::string text, text_flags;
  std::string* error = nullptr;
  // Where this depth's containers lie (on the disk, or in the data of the
  // one around them): the bytes [whole_start, whole_end) of the deflated
  // data of the last one that decoded whole (to its end, its checksum
  // verified).  See lies_in_whole_data.
  std::uint64_t whole_start = 0;
  std::uint64_t whole_end = 0;
  // The first bytes of that one's decoded data at each container start
  // searched inside it; and, on the disk, what it and the containers that
  // start in its deflated data decoded in all.
  std::vector<std::string> whole_pieces;
  std::uint64_t whole_decoded = 0;
  // Where the first block of the data of the last zip member compressed
  // with bzip2 is: a bzip2 stream that the member already is, not another
  // container.
  std::uint64_t member_stream_at = kUnknownSize;
  // The members of the tar archive the decoded data is, if it is one.
  tar_index tar;
};

// How many bytes of a container inside another's deflated data must be
// those of one searched in its decoded data for the two to be one.
constexpr std::size_t kPieceCheckBytes = 512;

}  // namespace

struct container_searcher {
  const pattern_table* patterns = nullptr;
  std::uint32_t keyword_patterns = 0;  // the table's first, before the signatures
  decode_limits limits{};
  level_scans levels[kMaxContainerDepth];
  std::vector<unsigned char> header_bytes;
  std::string scan_error;
};

namespace {

bool scan_decoded(void* state, const unsigned char* bytes, std::size_t length) {
  level_scans* level = static_cast<level_scans*>(state);
  if (level->first_piece) {
    level->first_piece = false;
    level->is_xml = looks_like_xml(*level->member_name, bytes, length);
  }
  feed_tar_index(&level->tar, bytes, length);
  if (!scan_decoded_piece(level->scan, bytes, length, level->error)) return false;
  if (!level->is_xml) return true;
  level->text.clear();
  level->text_flags.clear();
  xml_text_piece(&level->xml, bytes, length, &level->text, &level->text_flags);
  return scan_text_piece(level->text_scan,
                         reinterpret_cast<const unsigned char*>(level->text.data()),
                         reinterpret_cast<const unsigned char*>(level->text_flags.data()),
                         level->text.size(), level->error);
}

// Both scans of a depth start the data of a container anew, keeping at
// most `kept` more occurrences of keywords (and each keyword's first).
void begin_container_data(level_scans* level, const std::string* name,
                          std::uint32_t keyword_patterns, std::uint64_t kept) {
  begin_decoded_data(level->scan);
  begin_decoded_data(level->text_scan);
  limit_kept(level->scan, keyword_patterns, kept);
  limit_kept(level->text_scan, keyword_patterns, kept);
  level->member_name = name;
  begin_tar_index(&level->tar);
  level->first_piece = true;
  level->is_xml = false;
  level->xml = xml_text_state{};
}

// The decoded data of a container as a source for the containers inside
// it: a window of it at a time, decoded again from the container's start
// for a window that is not at hand (the containers inside are read mostly
// forwards, so that is seldom).
struct inner_source {
  const byte_source* outer;
  std::uint64_t start;  // where the container starts in `outer`
  const container_header* header;
  decode_limits limits;
  std::uint64_t sound;  // decoded bytes that are the container's own
  std::uint64_t* spent;  // decoded bytes, against kMaxDecodedPerDiskContainer
  bool refused = false;  // a read was refused at kMaxDecodedPerDiskContainer
  std::vector<unsigned char> window;
  std::uint64_t window_start = 0;
  std::size_t window_length = 0;
  std::uint64_t produced = 0;  // while a window is filled: decoded bytes so far
};

bool keep_window_bytes(void* state, const unsigned char* bytes, std::size_t length) {
  inner_source* inner = static_cast<inner_source*>(state);
  const std::uint64_t from = inner->produced;
  const std::uint64_t to = from + length;
  inner->produced = to;
  const std::uint64_t window_end = inner->window_start + inner->window.size();
  const std::uint64_t first = std::max(from, inner->window_start);
  const std::uint64_t last = std::min(to, window_end);
  if (first < last) {
    std::memcpy(inner->window.data() + (first - inner->window_start), bytes + (first - from),
                static_cast<std::size_t>(last - first));
    inner->window_length = static_cast<std::size_t>(last - inner->window_start);
  }
  return to < window_end;
}

std::size_t read_inner(void* state, std::uint64_t offset, std::size_t want,
                       const unsigned char** data) {
  inner_source* inner = static_cast<inner_source*>(state);
  if (offset >= inner->sound) return 0;
  if (offset < inner->window_start || offset >= inner->window_start + inner->window_length) {
    inner->window_start = offset > kInnerLookBack ? offset - kInnerLookBack : 0;
    inner->window_length = 0;
    inner->produced = 0;
    decode_limits limits = inner->limits;
    limits.max_decoded = std::min<std::uint64_t>(inner->sound, inner->window_start + inner->window.size());
    if (*inner->spent + limits.max_decoded > kMaxDecodedPerDiskContainer) {
      inner->refused = true;
      return 0;
    }
    *inner->spent += decode_container(*inner->outer, inner->start, *inner->header, limits,
                                      decoded_sink{inner, keep_window_bytes})
                         .decoded;
    if (offset >= inner->window_start + inner->window_length) return 0;
  }
  const std::size_t at = static_cast<std::size_t>(offset - inner->window_start);
  *data = inner->window.data() + at;
  return std::min(want, inner->window_length - at);
}

const char* checksum_label(checksum_state state) {
  switch (state) {
    case checksum_state::verified: return "verified";
    case checksum_state::failed: return "failed";
    case checksum_state::not_checked: return "not checked";
  }
  return "";
}

void count_container(const decode_result& result, container_kind kind, std::uint64_t disk_offset,
                     const disk_geometry& geometry, int depth, std::uint64_t offset,
                     decode_summary* summary) {
  const int k = static_cast<int>(kind);
  if (result.end == decode_end::not_decodable) {
    summary->not_searchable[k] += 1;
  } else if (result.end == decode_end::complete) {
    summary->decoded[k] += 1;
  } else {
    summary->damaged[k] += 1;
    const std::uint64_t lba = disk_offset / kSectorSize;
    if (summary->troubles.size() < kMaxListedTroubles)
      summary->troubles.push_back(container_trouble{kind, result.end, disk_offset, lba,
                                                    sector_of_lba(geometry, lba), depth,
                                                    depth == 0 ? 0 : offset, ""});
    else
      summary->troubles_not_listed += 1;
  }
  if (result.checksum == checksum_state::failed) summary->checksum_failed[k] += 1;
}

}  // namespace

bool told_in_an_earlier_form(const pattern_table& table, const std::vector<decoded_match>& kept,
                             std::size_t index) {
  const decoded_match& match = kept[index];
  const std::uint32_t keyword = table.patterns[match.pattern].keyword_index;
  for (std::size_t i = 0; i < index; ++i) {
    const decoded_match& other = kept[i];
    if (other.pattern != match.pattern && other.start == match.start && other.end == match.end &&
        table.patterns[other.pattern].keyword_index == keyword)
      return true;
  }
  return false;
}

namespace {

// Where the finds of a search stand while it goes on: the disk's sector
// of the outermost container, and for every occurrence so far the indices
// that become pointers once every vector is whole.
struct finds_under_way {
  std::uint64_t disk_offset;  // where the outermost container starts
  const disk_geometry* geometry;
  match_tracker* tracker;
  decode_summary* summary;
  container_finds* out;
  std::vector<std::size_t> context_at, chain_at;
  std::uint64_t decoded = 0;     // against kMaxDecodedPerDiskContainer
  std::size_t containers = 0;    // against kMaxContainersPerDiskContainer
};

// One container being searched: its header and how decoding went, and
// where its chain (outermost first, itself last) lies in out->links.
struct container_at {
  const container_header* header;
  decode_result result;
  std::size_t chain_at;
  std::uint32_t chain_length;
  // With a tar archive as its data: the chain of each member's data (its
  // own, and a link for the member), made when first wanted.
  const tar_index* tar = nullptr;
  std::vector<std::size_t> member_chains;
};

constexpr std::size_t kNoChain = SIZE_MAX;
constexpr const char* kTarMemberKind = "tar member";

// The chain (where it starts in out->links, and its length) of what lies
// at [start, end) of the container's data: within a tar member, the
// container's chain and the member.
std::pair<std::size_t, std::uint32_t> chain_for(container_at* container, container_finds* out,
                                                std::uint64_t start, std::uint64_t end) {
  const tar_member* member =
      container->tar != nullptr ? tar_member_at(*container->tar, start, end) : nullptr;
  if (member == nullptr) return {container->chain_at, container->chain_length};
  const std::size_t index = static_cast<std::size_t>(member - container->tar->members.data());
  if (container->member_chains.size() <= index) container->member_chains.resize(index + 1, kNoChain);
  if (container->member_chains[index] == kNoChain) {
    container->member_chains[index] = out->links.size();
    for (std::uint32_t i = 0; i < container->chain_length; ++i) {
      out->links.push_back(out->links[container->chain_at + i]);
      out->names.push_back(out->names[container->chain_at + i]);
    }
    out->links.push_back(container_link{kTarMemberKind, nullptr,
                                        static_cast<std::uint32_t>(member->name.size()),
                                        member->header_at});
    out->names.push_back(member->name);
  }
  return {container->member_chains[index], container->chain_length + 1};
}

// The finds of what `scan` searched (the decoded bytes, or with `view`
// "text" an XML member's text), one per pattern with its kept occurrences,
// numbered as the run's next lines.
void make_finds(const pattern_table& table, const decoded_scan* scan, const char* view,
                container_at& container, finds_under_way* way) {
  container_finds* out = way->out;
  const std::vector<decoded_match>& kept = decoded_matches(scan);
  const unsigned char* context = decoded_context_bytes(scan);
  const std::uint64_t lba = way->disk_offset / kSectorSize;
  std::uint32_t last_pattern = UINT32_MAX;
  std::size_t last_chain = kNoChain;
  bool told = false;  // whether last_pattern's find is made
  // (An XML member's text has offsets of its own: no tar archive there.)
  const bool in_bytes = view[0] == 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const decoded_match& match = kept[i];
    if (table.patterns[match.pattern].kind != find_kind::keyword) continue;
    if (table.forms_may_overlap && told_in_an_earlier_form(table, kept, i)) continue;
    // One find per keyword form and tar member.
    const auto [chain_at, chain_length] =
        in_bytes ? chain_for(&container, out, match.start, match.end)
                 : std::pair<std::size_t, std::uint32_t>{container.chain_at, container.chain_length};
    if (match.pattern != last_pattern || chain_at != last_chain) {
      last_pattern = match.pattern;
      last_chain = chain_at;
      told = out->finds.size() < kMaxFindsPerDiskContainer;
      if (!told) {
        way->summary->finds_not_told += 1;
        continue;
      }
      const pattern_info& pattern = table.patterns[match.pattern];
      way->tracker->report_ordinal += 1;
      out->finds.push_back(find_record{find_kind::keyword, sector_of_lba(*way->geometry, lba), lba,
                                       &table.words[pattern.keyword_index], pattern.form,
                                       pattern.bytes, pattern.length, 0, nullptr,
                                       way->tracker->report_ordinal, byte_window{nullptr, 0, 0},
                                       0, 0});
    }
    if (!told) continue;
    out->finds.back().count += 1;
    way->context_at.push_back(out->context.size());
    way->chain_at.push_back(chain_at);
    out->context.insert(out->context.end(), context + match.context_at,
                        context + match.context_at + match.context_length);
    out->occurrences.push_back(occurrence{match.start, match.end, nullptr});
    out->origins.push_back(decoded_origin{
        way->disk_offset, nullptr, chain_length, decode_end_label(container.result.end), container.result.end == decode_end::complete,
        checksum_label(container.result.checksum), view, decoded_count(scan, match.pattern),
        match.context_start, nullptr, match.context_length, nullptr, nullptr, 0, nullptr});
  }
}

// Every vector of `out` is whole: the pointers into them can be set.
void point_finds(finds_under_way* way) {
  container_finds* out = way->out;
  std::size_t next = 0;
  for (find_record& find : out->finds) {
    find.occurrences = out->occurrences.data() + next;
    find.bytes.sector = out->sector;
    next += find.count;
  }
  // Each link's name: the names are kept in the order of the links.
  for (std::size_t i = 0; i < out->links.size(); ++i)
    out->links[i].name = reinterpret_cast<const unsigned char*>(out->names[i].data());
  for (std::size_t i = 0; i < out->occurrences.size(); ++i) {
    decoded_origin& origin = out->origins[i];
    origin.chain = out->links.data() + way->chain_at[i];
    origin.context = out->context.data() + way->context_at[i];
    out->occurrences[i].origin = &origin;
  }
}

// Reads the header of a container that may start at `offset` of `source`
// (a little first: most candidates are none; more while it is cut short;
// before it, for a PDF stream, as much as its object's dictionary takes).
bool read_header(container_searcher* searcher, const byte_source& source, std::uint64_t offset,
                 container_header* header) {
  return read_container_header(source, offset, &searcher->header_bytes, header);
}

// Where containers start inside what `scan` searched, in order, once each,
// at most kMaxInnerContainers of them; `*left`: how many places where a
// signature stands are not among them (past the bound, or past the
// occurrences a scan keeps of one pattern).
std::vector<std::uint64_t> inner_starts(const pattern_table& table, const decoded_scan* scan,
                                        std::uint64_t sound, std::uint64_t* left) {
  std::vector<std::uint64_t> starts;
  std::uint64_t seen = 0;
  for (std::uint32_t id = 0; id < table.patterns.size(); ++id)
    if (table.patterns[id].kind == find_kind::container_start) seen += decoded_count(scan, id);
  for (const decoded_match& match : decoded_matches(scan))
    if (table.patterns[match.pattern].kind == find_kind::container_start && match.start < sound)
      starts.push_back(match.start);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  if (starts.size() > kMaxInnerContainers) starts.resize(kMaxInnerContainers);
  *left = seen - std::min<std::uint64_t>(seen, starts.size());
  return starts;
}

bool at_disk_container_bounds(const finds_under_way& way) {
  return way.containers >= kMaxContainersPerDiskContainer ||
         way.decoded >= kMaxDecodedPerDiskContainer;
}

bool decoded_whole(const decode_result& result) {
  return result.end == decode_end::complete && result.checksum == checksum_state::verified;
}

// Whether a container that starts at `offset` lies inside the deflated data
// of one searched before it at the same depth that decoded whole, and whose
// data was searched for the containers inside it.  Such a signature is
// there by chance, or the start of a container that the deflate stream
// stores as it is (incompressible data, such as a document or a gzip log
// inside a zip, goes into stored blocks), and then searched inside the one
// around it already: where it spans a stored block's end, the block
// headers cut into its data, it decodes as damaged, and whatever it
// decodes to after the cut is not its data.  Or an archive made to explode
// with members that overlap (each member quoting the next one's header in
// a stored block, all of them ending in one shared stream), whose every
// member would decode that stream again.
//
// A signature there is taken for such a piece only where its bytes are
// those of a container start searched in the decoded data, read through
// the stored blocks they lie in (block headers skipped): one whose bytes
// the data does not hold (bits of the stream that parse as a container
// of their own) is searched where it lies.
bool lies_in_whole_data(const level_scans& level, std::uint64_t offset) {
  return offset > level.whole_start && offset < level.whole_end;
}

// How far `bytes` (read from the disk at a container's start) hold the
// same bytes as `piece` (decoded data), where the disk's copy may be cut by
// the headers of further stored blocks (a byte of block type bits, then LEN
// and NLEN): the bytes of the piece matched, and in `*disk_at` where on the
// disk the match ended.
std::size_t matched_through_stored_blocks(const unsigned char* bytes, std::size_t length,
                                          const std::string& piece, std::size_t* disk_at) {
  std::size_t at = 0;
  std::size_t matched = 0;
  while (matched < piece.size() && at < length) {
    if (bytes[at] == static_cast<unsigned char>(piece[matched])) {
      ++at;
      ++matched;
      continue;
    }
    // A stored block's header, byte-aligned after the block before it.
    if (at + 5 > length || (bytes[at] & 0x06) != 0) break;
    const unsigned stored_length = bytes[at + 1] | bytes[at + 2] << 8;
    const unsigned complement = bytes[at + 3] | bytes[at + 4] << 8;
    if ((stored_length ^ complement) != 0xFFFF) break;
    at += 5;
  }
  *disk_at = at;
  return matched;
}

// Whether the container at `offset`, whose data begins `data_offset` bytes
// in, is a piece of the whole container's data that was searched inside it
// (see above): its bytes are those of a container start in that data for
// as long as both go; or its header is, and its own data begins just where
// a compressed block of the one around it begins, which that one's
// inflater decoded from the same bits (its data is in the data searched).
bool searched_in_whole_data(const level_scans& level, const byte_source& source,
                            std::uint64_t offset, std::uint64_t data_offset) {
  // (Nothing searched inside it: nothing to read.)
  if (!lies_in_whole_data(level, offset) || level.whole_pieces.empty()) return false;
  // Room for the headers of blocks that cut a piece of kPieceCheckBytes.
  unsigned char bytes[kPieceCheckBytes + 64];
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(sizeof bytes, level.whole_end - offset));
  const std::size_t got = read_source(source, offset, want, bytes);
  for (const std::string& piece : level.whole_pieces) {
    if (piece.empty() || got == 0 || bytes[0] != static_cast<unsigned char>(piece[0])) continue;
    std::size_t disk_at = 0;
    const std::size_t matched = matched_through_stored_blocks(bytes, got, piece, &disk_at);
    if (matched == piece.size() || disk_at == got) return true;
    const unsigned block_type = (bytes[disk_at] >> 1) & 3;
    if (data_offset > 0 && disk_at == data_offset && matched == data_offset &&
        (block_type == 1 || block_type == 2))
      return true;
  }
  return false;
}

// True when the container is one whose data pieces are told by.
bool note_whole_data(level_scans* level, int depth, std::uint64_t offset,
                     const container_header& header, const decode_result& result) {
  if (header.method != compression::deflated || !decoded_whole(result) ||
      depth + 1 >= kMaxContainerDepth)
    return false;
  level->whole_start = offset;
  level->whole_end = offset + header.data_offset + result.compressed;
  level->whole_pieces.clear();
  return true;
}

// The first bytes of the decoded data at each of `starts`, for
// searched_in_whole_data.
void keep_whole_pieces(level_scans* level, const byte_source& inner,
                       const std::vector<std::uint64_t>& starts) {
  unsigned char bytes[kPieceCheckBytes];
  for (const std::uint64_t start : starts) {
    const std::size_t got = read_source(inner, start, sizeof bytes, bytes);
    level->whole_pieces.emplace_back(reinterpret_cast<const char*>(bytes), got);
  }
}

// Searches the container that may start at `offset` of `source`, at
// `depth` (0: on the disk) below the chain out->links[outer_at, +depth),
// and the containers inside its data.  False when there is none there or
// the matcher failed (`searcher->scan_error` then says why).
bool search_at_depth(container_searcher* searcher, int depth, const byte_source& source,
                     std::uint64_t offset, std::size_t outer_at, std::uint32_t outer_length,
                     finds_under_way* way) {
  if (at_disk_container_bounds(*way)) return false;
  container_header header{};
  if (!read_header(searcher, source, offset, &header)) return false;
  // A piece of a whole container's data, searched inside it; the stream a
  // zip member's data is.
  if (searched_in_whole_data(searcher->levels[depth], source, offset, header.data_offset) ||
      offset == searcher->levels[depth].member_stream_at)
    return false;
  if (header.kind == container_kind::zip_member && header.method == compression::bzip2)
    searcher->levels[depth].member_stream_at = offset + header.data_offset + kBzip2LeadBytes;
  way->containers += 1;
  container_finds* out = way->out;
  // This container's chain: the outer ones', then its own link.
  container_at container{&header, {}, out->links.size(), outer_length + 1, nullptr, {}};
  for (std::uint32_t i = 0; i < outer_length; ++i) {
    out->links.push_back(out->links[outer_at + i]);
    out->names.push_back(out->names[outer_at + i]);
  }
  // (A container found past its first bytes is told where it begins.)
  if (depth == 0) way->disk_offset = offset - header.lead_bytes;
  out->links.push_back(container_link{container_kind_label(header.kind), nullptr,
                                      static_cast<std::uint32_t>(header.name.size()),
                                      offset - header.lead_bytes});
  out->names.push_back(header.name);

  level_scans* level = &searcher->levels[depth];
  level->error = &searcher->scan_error;
  const std::uint64_t kept =
      kMaxCarriedPerDiskContainer - std::min(out->occurrences.size(), kMaxCarriedPerDiskContainer);
  begin_container_data(level, &header.name, searcher->keyword_patterns, kept);
  decode_limits limits = searcher->limits;
  limits.max_decoded = std::min(limits.max_decoded, kMaxDecodedPerDiskContainer - way->decoded);
  container.result = decode_container(source, offset, header, limits, decoded_sink{level, scan_decoded});
  way->decoded += container.result.decoded;
  if (container.result.sound < container.result.decoded && searcher->scan_error.empty()) {
    // Only the container's own bytes are searched: decoded again, up to
    // where they end (a stream that did not end well, seldom).
    begin_container_data(level, &header.name, searcher->keyword_patterns, kept);
    decode_limits own = searcher->limits;
    own.max_decoded = container.result.sound;
    decode_container(source, offset, header, own, decoded_sink{level, scan_decoded});
    way->decoded += container.result.sound;
  }
  if (!searcher->scan_error.empty()) return false;
  const bool noted = note_whole_data(level, depth, offset, header, container.result);
  // (A quoted-printable body's text is mostly its own bytes, as the plain
  // search sees them.)
  if (depth == 0 && (header.method == compression::stored ||
                     header.method == compression::quoted_printable)) {
    out->claimed_start = offset + header.data_offset;
    out->claimed_end = out->claimed_start + (header.method == compression::stored
                                                 ? container.result.sound
                                                 : container.result.compressed);
  }
  end_decoded_data(level->scan);
  end_decoded_data(level->text_scan);
  count_container(container.result, header.kind, way->disk_offset, *way->geometry, depth, offset,
                  way->summary);
  const pattern_table& table = *searcher->patterns;
  container.tar = &level->tar;
  make_finds(table, level->scan, "", container, way);
  make_finds(table, level->text_scan, "text", container, way);
  // The containers inside, each searched in turn (the scans of this depth
  // are done with).  A stored member's data is the disk's own bytes: what
  // lies inside it is searched where it starts on the disk.
  if (header.method == compression::stored || header.method == compression::other) return true;
  std::uint64_t left = 0;
  const std::vector<std::uint64_t> starts =
      inner_starts(table, level->scan, container.result.sound, &left);
  if (depth + 1 >= kMaxContainerDepth) {
    way->summary->starts_not_searched += starts.size() + left;
    return true;
  }
  way->summary->starts_not_searched += left;
  if (starts.empty()) return true;
  inner_source inner{&source, offset, &header, searcher->limits, container.result.sound,
                     &way->decoded, false, {}, 0, 0, 0};
  inner.window.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(kInnerWindowBytes, container.result.sound)));
  const byte_source inner_bytes{&inner, read_inner};
  if (noted) keep_whole_pieces(level, inner_bytes, starts);
  searcher->levels[depth + 1].whole_start = 0;
  searcher->levels[depth + 1].whole_end = 0;
  searcher->levels[depth + 1].member_stream_at = kUnknownSize;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (at_disk_container_bounds(*way)) {
      way->summary->starts_not_searched += starts.size() - i;
      break;
    }
    inner.refused = false;
    // A container inside a tar member is told under the member.
    const auto [inner_at, inner_length] = chain_for(&container, out, starts[i], starts[i] + 1);
    const bool searched =
        search_at_depth(searcher, depth + 1, inner_bytes, starts[i], inner_at, inner_length, way);
    if (!searcher->scan_error.empty()) return false;
    // Its header could not be read for the bound on decoding.
    if (!searched && inner.refused) way->summary->starts_not_searched += 1;
  }
  return true;
}

}  // namespace

container_searcher* new_container_searcher(const pattern_table& patterns, const matcher& finder,
                                           const decode_limits& limits, std::string* error) {
  container_searcher* searcher = new (std::nothrow) container_searcher;
  if (searcher == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  searcher->patterns = &patterns;
  for (const pattern_info& pattern : patterns.patterns)
    if (pattern.kind == find_kind::keyword) searcher->keyword_patterns += 1;
  searcher->limits = limits;
  for (level_scans& level : searcher->levels) {
    level.scan = new_decoded_scan(finder, kKeptPerContainerPattern, error);
    if (level.scan != nullptr) level.text_scan = new_decoded_scan(finder, kKeptPerContainerPattern, error);
    if (level.text_scan == nullptr) {
      free_container_searcher(searcher);
      return nullptr;
    }
  }
  return searcher;
}

bool search_container(container_searcher* searcher, const byte_source& source,
                      std::uint64_t offset, const disk_geometry& geometry,
                      match_tracker* tracker, decode_summary* summary, container_finds* out,
                      std::string* error) {
  out->finds.clear();
  out->occurrences.clear();
  out->origins.clear();
  out->context.clear();
  out->links.clear();
  out->names.clear();
  out->claimed_start = out->claimed_end = 0;
  std::memset(out->sector, 0, sizeof out->sector);
  finds_under_way way{offset, &geometry, tracker, summary, out, {}, {}};
  searcher->scan_error.clear();
  // One that starts in the deflated data of a whole one before it, and is
  // not a piece of that data, shares its bound on decoding: members made
  // to overlap cannot decode one stream again each.  What the bound leaves
  // unsearched is counted.
  level_scans& top = searcher->levels[0];
  const bool inside_whole = lies_in_whole_data(top, offset);
  if (inside_whole) way.decoded = top.whole_decoded;
  if (inside_whole && at_disk_container_bounds(way)) {
    container_header header{};
    if (read_header(searcher, source, offset, &header) &&
        !searched_in_whole_data(top, source, offset, header.data_offset))
      summary->starts_not_searched += 1;
    return false;
  }
  const bool searched = search_at_depth(searcher, 0, source, offset, 0, 0, &way);
  if (inside_whole || top.whole_start == offset) top.whole_decoded = way.decoded;
  if (!searcher->scan_error.empty()) {
    *error = searcher->scan_error;
    return false;
  }
  if (!searched) return false;
  read_source(source, way.disk_offset / kSectorSize * kSectorSize, kSectorSize, out->sector);
  if (!out->finds.empty()) tracker->found = true;
  point_finds(&way);
  return true;
}

bool read_container_header(const byte_source& source, std::uint64_t offset,
                           std::vector<unsigned char>* room, container_header* header) {
  // Taken at the first candidate, so that a disk without one pays nothing.
  if (room->empty()) room->resize(kPdfDictionaryReach + kContainerHeaderReach);
  unsigned char* const after = room->data() + kPdfDictionaryReach;
  header_verdict verdict = header_verdict::cut_short;
  std::size_t before = 0;
  for (std::size_t want = 512; verdict == header_verdict::cut_short; want *= 8) {
    want = std::min(want, kContainerHeaderReach);
    const std::size_t got = read_source(source, offset, want, after);
    if (got == 0) return false;
    if (before == 0 && needs_bytes_before(after, got)) {
      before = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kPdfDictionaryReach));
      if (read_source(source, offset - before, before, after - before) != before) return false;
    }
    verdict = parse_container_header(after, got, header, before);
    if (got < want || want == kContainerHeaderReach) break;  // no more to read
  }
  return verdict == header_verdict::container;
}

void free_container_searcher(container_searcher* searcher) {
  if (searcher == nullptr) return;
  for (level_scans& level : searcher->levels) {
    free_decoded_scan(level.scan);
    free_decoded_scan(level.text_scan);
  }
  delete searcher;
}

#include "cli/decoded_pass.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Bytes read from the disk at a time for the decoders.
constexpr std::size_t kWindowBytes = 256 << 10;
// Bytes of a signature, at most, less one: what a piece keeps for the next.
constexpr std::size_t kSeamBytes = 3;

// Fills the window from `offset` with as much of the disk as can be read
// there: where a read fails, smaller reads find where the readable bytes
// end.
std::size_t fill_window(decoded_pass* pass, std::uint64_t offset) {
  std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kWindowBytes, pass->disk_bytes - offset));
  pass->window_start = offset;
  pass->window_length = 0;
  while (want > 0) {
    if (read_disk_bytes(pass->disk, offset, pass->window.data(), want) == NO_ERROR) {
      pass->window_length = want;
      return want;
    }
    if (want <= kSectorSize) return 0;
    want = std::max<std::size_t>(kSectorSize, want / 8);
  }
  return 0;
}

std::size_t read_for_decoder(void* state, std::uint64_t offset, std::size_t want,
                             const unsigned char** data) {
  decoded_pass* pass = static_cast<decoded_pass*>(state);
  if (offset >= pass->disk_bytes) return 0;
  if (offset < pass->window_start || offset >= pass->window_start + pass->window_length) {
    if (fill_window(pass, offset) == 0) return 0;
  }
  const std::size_t at = static_cast<std::size_t>(offset - pass->window_start);
  *data = pass->window.data() + at;
  return std::min(want, pass->window_length - at);
}

void add_to_tallies(decoded_pass* pass, const container_finds& found) {
  std::uint32_t last_keyword = UINT32_MAX;
  for (const find_record& find : found.finds) {
    keyword_tally& tally = pass->tallies[find.word->index];
    tally.occurrences[static_cast<int>(find.form)] += find.occurrences[0].origin->total;
    // A container counts as one sector: the one where it starts.
    if (find.word->index != last_keyword) tally.sectors += 1;
    last_keyword = find.word->index;
  }
}

bool search_at(decoded_pass* pass, std::uint64_t offset, match_tracker* tracker,
               std::string* error) {
  std::unique_ptr<container_finds> found(new (std::nothrow) container_finds);
  if (found == nullptr) {
    *error = "out of memory";
    return false;
  }
  if (!search_container(pass->searcher, byte_source{pass, read_for_decoder}, offset,
                        pass->geometry, tracker, &pass->summary, found.get(), error))
    return error->empty();
  if (found->finds.empty()) return true;
  add_to_tallies(pass, *found);
  pass->waiting.push_back(std::move(found));
  return true;
}

}  // namespace

bool start_decoded_pass(const pattern_table& patterns, const matcher& finder,
                        physical_disk* disk, const disk_geometry& geometry,
                        std::uint64_t disk_bytes, decoded_pass* pass, std::string* error) {
  pass->searcher = new_container_searcher(patterns, finder, kDefaultDecodeLimits, error);
  if (pass->searcher == nullptr) return false;
  pass->disk = disk;
  pass->geometry = geometry;
  pass->disk_bytes = disk_bytes;
  pass->window.resize(kWindowBytes);
  pass->tallies.assign(patterns.word_count, keyword_tally{});
  return true;
}

bool search_piece_containers(decoded_pass* pass, const unsigned char* bytes, std::size_t length,
                             std::uint64_t offset, match_tracker* tracker, std::string* error) {
  std::vector<std::size_t> starts;
  // A signature that starts in the last bytes of the piece before.
  if (!pass->seam.empty() && pass->seam_start + pass->seam.size() == offset) {
    std::vector<unsigned char> joined = pass->seam;
    joined.insert(joined.end(), bytes, bytes + std::min(length, kSeamBytes));
    find_container_signatures(joined.data(), joined.size(), &starts);
    for (std::size_t start : starts) {
      // Only one that the piece before ends inside: the rest it found itself.
      const std::size_t signature_length = joined[start] == 0x1f ? 3 : 4;
      if (start + signature_length <= pass->seam.size() || start >= pass->seam.size()) continue;
      if (!search_at(pass, pass->seam_start + start, tracker, error)) return false;
    }
    starts.clear();
  }
  find_container_signatures(bytes, length, &starts);
  const std::size_t keep = std::min(length, kSeamBytes);
  pass->seam.assign(bytes + length - keep, bytes + length);
  pass->seam_start = offset + length - keep;
  // (The piece's bytes are not read again: the decoders read the disk.)
  for (std::size_t start : starts)
    if (!search_at(pass, offset + start, tracker, error)) return false;
  return true;
}

void tell_decoded_finds(decoded_pass* pass, std::uint64_t below_lba, const find_sink& out) {
  while (!pass->waiting.empty() && pass->waiting.front()->finds.front().lba < below_lba) {
    for (const find_record& find : pass->waiting.front()->finds) out.found(out.state, find);
    pass->waiting.pop_front();
  }
}

void end_decoded_pass(decoded_pass* pass) {
  free_container_searcher(pass->searcher);
  pass->searcher = nullptr;
  pass->waiting.clear();
}

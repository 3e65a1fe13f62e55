#include "places/find_places.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "places/file_walk.h"

namespace {

// The index of `place` among the places the finds read from files gave.
std::uint32_t known_place(occurrence_offsets* kept, const find_place& place) {
  const auto [at, added] = kept->known_index.emplace(
      place_key(place), static_cast<std::uint32_t>(kept->known_places.size()));
  if (added) kept->known_places.push_back(place);
  return at->second;
}

void keep_occurrences(void* state, const find_record& find) {
  occurrence_offsets* kept = static_cast<occurrence_offsets*>(state);
  for (std::uint32_t i = 0; i < find.count; ++i) {
    if (kept->offsets.size() == kMaxPlacedFinds) {
      kept->overflow = true;
      return;
    }
    // One found in decoded data lives where its container starts.
    const occurrence& found = find.occurrences[i];
    kept->offsets.push_back(found.origin != nullptr ? found.origin->container_offset : found.start);
    kept->decoded.push_back(found.origin != nullptr);
    kept->known.push_back(found.origin != nullptr && found.origin->file_place != nullptr
                              ? known_place(kept, *found.origin->file_place)
                              : kNoPlace);
  }
}

void ignore_disk(void*, const disk_description&) {}
void ignore_plan(void*, const search_plan&) {}
void ignore_places(void*, const places_found&) {}
void ignore_end(void*, const search_end&) {}

}  // namespace

std::string place_key(const find_place& place) {
  // The path comes last: it is the only field that may hold any byte.
  return std::to_string(static_cast<int>(place.kind)) + '/' + std::to_string(place.partition) +
         '/' + (place.deleted ? "d" : "l") + '/' + std::to_string(place.entry) + '/' +
         std::to_string(place.file_system.size()) + ':' + place.file_system + '/' + place.path;
}

report make_occurrence_report(occurrence_offsets* kept) {
  return report{kept, ignore_disk, ignore_plan, keep_occurrences, ignore_places, ignore_end};
}

namespace {

// The group of `place` among those made so far (`groups`: each group by
// its place's key), made when there is none.
std::uint32_t group_of(const find_place& place, places_found* places,
                       std::unordered_map<std::string, std::uint32_t>* groups) {
  const auto [at, added] =
      groups->emplace(place_key(place), static_cast<std::uint32_t>(places->places.size()));
  if (added) {
    places->places.push_back(place);
    places->occurrences.push_back(0);
  }
  return at->second;
}

}  // namespace

void group_places(const occurrence_offsets& kept, const std::vector<std::uint64_t>& offsets,
                  const std::vector<find_place>& walked, const std::vector<std::uint32_t>& place_of,
                  places_found* places) {
  // Grouped by place, in the order of each place's first offset.
  std::vector<std::uint32_t> group_of_place(walked.size(), kNoPlace);
  std::vector<std::uint32_t> group_of_offset(offsets.size(), kNoPlace);
  std::unordered_map<std::string, std::uint32_t> groups;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::uint32_t place = place_of[i];
    if (place >= walked.size()) continue;
    if (group_of_place[place] == kNoPlace) {
      group_of_place[place] = static_cast<std::uint32_t>(places->places.size());
      groups.emplace(place_key(walked[place]), group_of_place[place]);
      places->places.push_back(walked[place]);
      places->occurrences.push_back(0);
    }
    group_of_offset[i] = group_of_place[place];
  }
  // Each occurrence as the finds gave it: the place of its offset, counted
  // once per offset read off the disk and once per occurrence in decoded data.
  std::vector<bool> counted(offsets.size(), false);
  std::vector<std::uint32_t> group_of_known(kept.known_places.size(), kNoPlace);
  places->place_of.reserve(kept.offsets.size());
  for (std::size_t k = 0; k < kept.offsets.size(); ++k) {
    // Read from a file: that file, whatever the walk says of its bytes.
    const std::uint32_t file = k < kept.known.size() ? kept.known[k] : kNoPlace;
    if (file != kNoPlace) {
      if (group_of_known[file] == kNoPlace) {
        group_of_known[file] = group_of(kept.known_places[file], places, &groups);
      }
      places->place_of.push_back(group_of_known[file]);
      places->occurrences[group_of_known[file]] += 1;
      continue;
    }
    const std::uint64_t offset = kept.offsets[k];
    const auto at = std::lower_bound(offsets.begin(), offsets.end(), offset);
    const bool known = at != offsets.end() && *at == offset;
    const std::size_t i = static_cast<std::size_t>(at - offsets.begin());
    const std::uint32_t group = known ? group_of_offset[i] : kNoPlace;
    places->place_of.push_back(group);
    if (group == kNoPlace) continue;
    const bool decoded = k < kept.decoded.size() && kept.decoded[k];
    if (!decoded && counted[i]) continue;
    if (!decoded) counted[i] = true;
    places->occurrences[group] += 1;
  }
}

namespace {

// Each offset the walk must place once, in disk order: several keywords
// may start at one.  (One read from a file is placed in it, not by the walk.)
std::vector<std::uint64_t> offsets_to_walk(const occurrence_offsets& kept) {
  std::vector<std::uint64_t> offsets;
  for (std::size_t k = 0; k < kept.offsets.size(); ++k)
    if (k >= kept.known.size() || kept.known[k] == kNoPlace) offsets.push_back(kept.offsets[k]);
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

void walk_alongside(const physical_disk* disk, std::uint64_t size, placing_walk* placing) {
  // A stop is the main thread's to take: the finds it tells and the line
  // a stop prints must agree.
  sigset_t stops;
  sigemptyset(&stops);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, number);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  placing->failure = walk_file_systems(*disk, size, placing->offsets, false, &placing->walk);
}

}  // namespace

placing_walk::~placing_walk() {
  if (thread.joinable()) thread.join();
}

bool begin_placing_alongside(const physical_disk& disk, std::uint64_t size,
                             const occurrence_offsets& kept, placing_walk* placing) {
  bool side_by_side = false;
  if (disk_reads_side_by_side(&disk, &side_by_side) != NO_ERROR || !side_by_side) return false;
  // The disk's read-ahead is stopped here, not in both threads at once.
  settle_disk(&disk);
  placing->offsets = offsets_to_walk(kept);
  placing->begun = true;
  placing->thread = std::thread(walk_alongside, &disk, size, placing);
  return true;
}

void place_occurrences(const physical_disk& disk, std::uint64_t size,
                       const occurrence_offsets& kept, bool status_line, places_found* places,
                       placing_walk* begun) {
  placing_walk here;
  placing_walk* placing = begun != nullptr && begun->begun ? begun : &here;
  if (placing == &here) placing->offsets = offsets_to_walk(kept);
  if (kept.overflow)
    places->warnings.push_back("more than " + std::to_string(kMaxPlacedFinds) +
                               " finds: only the first are tied to their files");
  if (placing->begun) placing->thread.join();
  if (placing->offsets.empty() && kept.known_places.empty()) return;
  if (!placing->begun)
    placing->failure =
        walk_file_systems(disk, size, placing->offsets, status_line, &placing->walk);
  const parsed_walk& walk = placing->walk;
  if (!placing->failure.empty()) {
    places->warnings.push_back(placing->failure);
    // The finds read from files are placed all the same.
    group_places(kept, {}, {}, {}, places);
    return;
  }
  group_places(kept, placing->offsets, walk.places, walk.place_of, places);
  places->warnings.insert(places->warnings.end(), walk.warnings.begin(), walk.warnings.end());
  places->areas = walk.areas;
}

namespace {

// A place in words, for a line about something that lies there.
std::string place_in_words(const find_place& place) {
  const std::string partition =
      place.partition > 0 ? "partition " + std::to_string(place.partition) : "the whole disk";
  switch (place.kind) {
    case place_kind::file:
      return std::string(place.deleted ? "deleted file " : "file ") + place.path + " (" +
             partition + ")";
    case place_kind::file_slack:
      return "the slack of " + place.path + " (" + partition + ")";
    case place_kind::unallocated:
      return "unallocated space of " + partition;
    case place_kind::file_system_data:
      return "file system data of " + partition;
    case place_kind::no_file_system:
      return partition + ", which holds no file system that can be read";
    case place_kind::outside_partitions:
      return "outside any partition";
    case place_kind::outside_file_system:
      return "outside the file system of " + partition;
    case place_kind::unknown:
      break;
  }
  return "";
}

}  // namespace

void place_troubles(const physical_disk& disk, std::uint64_t size, bool status_line,
                    std::vector<container_trouble>* troubles) {
  std::vector<std::uint64_t> offsets;
  for (const container_trouble& trouble : *troubles)
    if (trouble.place.empty()) offsets.push_back(trouble.disk_offset);
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  if (offsets.empty()) return;
  parsed_walk walk;
  if (!walk_file_systems(disk, size, offsets, status_line, &walk).empty()) return;
  for (container_trouble& trouble : *troubles) {
    if (!trouble.place.empty()) continue;
    const auto at = std::lower_bound(offsets.begin(), offsets.end(), trouble.disk_offset);
    const std::size_t i = static_cast<std::size_t>(at - offsets.begin());
    if (i < walk.place_of.size() && walk.place_of[i] < walk.places.size())
      trouble.place = place_in_words(walk.places[walk.place_of[i]]);
  }
}

/*
 * Resolves a disk number to a path with its options, and works out a geometry from a size. The
 * table comes from the first source that applies: the path set by `use_only_disk`, then
 * PLATTERHUNT_DISKS, then the machine's whole disks. `count_disks` and `lookup_disk` each go
 * through these sources on their own, so their order and their way of counting entries must stay
 * the same. The variable is split at ':' into entries, and only the entry asked for is parsed.
 */
#include "platform/disk_table.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/failure_note.h"

namespace {

constexpr std::uint64_t kDerivedSectorsPerTrack = 63;
// Cylinders and heads end up in 16-bit fields, which sets both limits.
constexpr std::uint64_t kMaxCylinders = 65535;
constexpr std::uint64_t kMaxHeads = 65535;

// A decimal number 0..65535 with nothing else around it.
bool parse_u16(std::string_view text, std::uint16_t* value) {
  // Five digits cannot overflow the 32-bit sum; 65536 to 99999 are caught after the loop.
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (result > 65535) return false;
  *value = static_cast<std::uint16_t>(result);
  return true;
}

// Splits at the first two slashes; a third one lands in the last number and fails there. On
// failure some members of `geometry` may already be written.
bool parse_geometry(std::string_view text, disk_geometry* geometry) {
  std::size_t first = text.find('/');
  if (first == std::string_view::npos) return false;
  std::size_t second = text.find('/', first + 1);
  if (second == std::string_view::npos) return false;
  return parse_u16(text.substr(0, first), &geometry->cylinders) &&
         parse_u16(text.substr(first + 1, second - first - 1), &geometry->heads) &&
         parse_u16(text.substr(second + 1), &geometry->sectors_per_track);
}

bool is_virtual_block_device(const std::string& name) {
  return name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0;
}

// Division rounded up: 1025 bytes in sectors of 512 make 3. `b` must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Resets the options first, so nothing of an earlier use of `entry` remains.
// "a.img@1024/16/63@raw" gives the path a.img, a geometry and a format. The path is stored only on
// success, while the options may be partly filled on failure.
APIRET parse_disk_table_entry(std::string_view text, disk_table_entry* entry) {
  entry->explicit_geometry = false;
  entry->geometry = disk_geometry{0, 0, 0};
  entry->explicit_format = false;
  entry->format = image_format::raw;
  entry->chain.clear();
  // The path ends at the first '@', so neither it nor a chain path can contain one.
  std::size_t at = text.find('@');
  const std::string_view path = text.substr(0, at);
  while (at != std::string_view::npos) {
    const std::size_t next = text.find('@', at + 1);
    const std::string_view spec =
        text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    // Tested before the slash, because a chain path may hold slashes and would be taken for a
    // geometry.
    if (spec.rfind("chain=", 0) == 0) {
      if (spec.size() == 6) return ERROR_BAD_FORMAT;
      entry->chain.emplace_back(spec.substr(6));
    } else if (spec.find('/') != std::string_view::npos) {
      if (entry->explicit_geometry || !parse_geometry(spec, &entry->geometry))
        return ERROR_BAD_FORMAT;
      entry->explicit_geometry = true;
    } else {
      if (entry->explicit_format || !image_format_from_name(std::string(spec), &entry->format))
        return ERROR_BAD_FORMAT;
      entry->explicit_format = true;
    }
    at = next;
  }
  if (path.empty()) return ERROR_BAD_FORMAT;
  entry->path.assign(path);
  return NO_ERROR;
}

// Empty entries count: in "a::b" number 2 is ERROR_BAD_FORMAT, number 3 is b and number 4 is
// ERROR_INVALID_DRIVE. A malformed entry does not disturb the others.
APIRET find_disk_table_entry(std::string_view table, int number, disk_table_entry* entry) {
  if (number < 1) return ERROR_INVALID_DRIVE;
  std::size_t start = 0;
  for (int index = 1;; ++index) {
    std::size_t end = table.find(':', start);
    std::string_view text = table.substr(start, end == std::string_view::npos ? end : end - start);
    if (index == number) return parse_disk_table_entry(text, entry);
    if (end == std::string_view::npos) return ERROR_INVALID_DRIVE;
    start = end + 1;
  }
}

std::vector<std::string> list_whole_disks(const char* sys_block_dir) {
  std::vector<std::string> names;
  DIR* dir = opendir(sys_block_dir);
  // A directory that cannot be opened counts as having no disks.
  if (dir == nullptr) return names;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name.empty() || name[0] == '.' || is_virtual_block_device(name)) continue;
    std::string device_link = std::string(sys_block_dir) + "/" + name + "/device";
    struct stat info;
    if (stat(device_link.c_str(), &info) != 0) continue;
    names.push_back(name);
  }
  closedir(dir);
  // `readdir` promises no order, and disk numbers are positions in this list. The order is by
  // character, so sdaa comes before sdb.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The one disk named on the command line, or "".
std::string& only_disk() {
  static std::string path;
  return path;
}

}  // namespace

// An empty path puts the other two sources back in force.
void use_only_disk(const std::string& path) { only_disk() = path; }

int count_disks() {
  if (!only_disk().empty()) return 1;
  if (const char* table = std::getenv("PLATTERHUNT_DISKS")) {
    // A variable set to nothing means no disks; the machine's own are listed only when it is
    // unset.
    if (table[0] == '\0') return 0;
    int count = 1;
    // One more entry than there are colons, empty ones included, as `find_disk_table_entry` counts
    // them.
    for (const char* at = table; *at != '\0'; ++at) count += *at == ':';
    return count;
  }
  return static_cast<int>(list_whole_disks("/sys/block").size());
}

namespace {

const char* plural(int count) { return count == 1 ? "" : "s"; }

void note_no_such_disk(int number, bool from_variable, int count) {
  if (from_variable)
    note_failure("There is no disk %d: PLATTERHUNT_DISKS names %d disk%s", number, count,
                 plural(count));
  else
    note_failure(
        "There is no disk %d: this machine has %d whole disk%s (PLATTERHUNT_DISKS "
        "can name images and other devices)",
        number, count, plural(count));
}

}  // namespace

APIRET lookup_disk(int number, disk_table_entry* entry) {
  if (!only_disk().empty()) {
    if (number != 1) {
      note_failure("There is no disk %d: the command line names one disk, %s", number,
                   only_disk().c_str());
      return ERROR_INVALID_DRIVE;
    }
    *entry = disk_table_entry{only_disk(), false, disk_geometry{0, 0, 0}, false, image_format::raw,
                              {}};
    return NO_ERROR;
  }
  if (const char* table = std::getenv("PLATTERHUNT_DISKS")) {
    // Caught here, since an empty text would otherwise parse as one entry with an empty path and
    // get the less fitting note below.
    if (table[0] == '\0') {
      note_failure(
          "PLATTERHUNT_DISKS is empty: it names the disks to search, "
          "PATH[@CYLINDERS/HEADS/SECTORS] separated by ':'");
      return ERROR_BAD_FORMAT;
    }
    const APIRET rc = find_disk_table_entry(table, number, entry);
    if (rc == ERROR_INVALID_DRIVE) note_no_such_disk(number, true, count_disks());
    if (rc == ERROR_BAD_FORMAT)
      note_failure(
          "Disk %d of PLATTERHUNT_DISKS is not PATH[@CYLINDERS/HEADS/SECTORS] "
          "(an empty entry, or a geometry that is not three numbers up to 65535)",
          number);
    return rc;
  }
  // Listed anew at each call, so a number can come to mean another disk when disks are added or
  // removed.
  std::vector<std::string> disks = list_whole_disks("/sys/block");
  if (number < 1 || static_cast<std::size_t>(number) > disks.size()) {
    note_no_such_disk(number, false, static_cast<int>(disks.size()));
    return ERROR_INVALID_DRIVE;
  }
  entry->path = "/dev/" + disks[static_cast<std::size_t>(number) - 1];
  entry->explicit_geometry = false;
  entry->geometry = disk_geometry{0, 0, 0};
  return NO_ERROR;
}

// For 1 GiB, 2097152 sectors, 16 and 32 heads reach only 1032192 and 2064384 sectors within 1024
// cylinders, so 64 heads are taken, with 521 cylinders. A size of 0 gives 0 cylinders. `geometry`
// is written only on success.
bool derive_geometry(std::uint64_t size_bytes, disk_geometry* geometry) {
  const std::uint64_t sectors = ceil_div(size_bytes, kSectorSize);
  const std::uint64_t spt = kDerivedSectorsPerTrack;
  // The usual translation keeps small disks within 1024 cylinders with as
  // few heads as will do, and gives every larger disk 255 heads.
  std::uint64_t heads = 255;
  for (std::uint64_t candidate : {16, 32, 64, 128}) {
    if (sectors <= 1024 * candidate * spt) {
      heads = candidate;
      break;
    }
  }
  std::uint64_t cylinders = ceil_div(sectors, heads * spt);
  // Reached above 1052819775 sectors with 255 heads. For 1 TiB, 2147483648 sectors, the heads
  // become 521 and the cylinders 65427.
  if (cylinders > kMaxCylinders) {
    heads = ceil_div(sectors, kMaxCylinders * spt);
    if (heads > kMaxHeads) return false;
    // Because the heads were rounded up, this is at most 65535 and fits the cast below.
    cylinders = ceil_div(sectors, heads * spt);
  }
  geometry->cylinders = static_cast<std::uint16_t>(cylinders);
  geometry->heads = static_cast<std::uint16_t>(heads);
  geometry->sectors_per_track = static_cast<std::uint16_t>(spt);
  return true;
}

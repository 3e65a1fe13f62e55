/*
 * Checks an E01 image's metadata through the caller's read callbacks, without decoding any chunk
 * data. check_ewf_segments drives it: for each segment walk_sections first lists the sections,
 * then the volume and table sections in that list are parsed and the table entries added up. The
 * total is held against the volume's numbers only after the last segment, because the tables may
 * be spread over the set. A helper that returns false has already put the reason in *why, and the
 * first failure ends the run.
 */
#include "readers/ewf_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"

namespace {

constexpr unsigned char kSignature[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
constexpr std::uint64_t kFileHeaderBytes = 13;
// Also the distance from a section's start to its data, since a section's size counts its
// descriptor.
constexpr std::uint64_t kDescriptorBytes = 76;
constexpr std::uint64_t kTableHeaderBytes = 24;
constexpr std::uint64_t kVolumeBytes = 24;  // of the volume section's data, at least
// Entries of a table compared at a time: memory stays small whatever a
// damaged table claims.
constexpr std::size_t kEntriesPerBlock = 16384;
// The largest chunk a writer makes is 16 MiB (32,768 sectors of 512 bytes).
constexpr std::uint64_t kMaxChunkBytes = 64ull << 20;

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(little_endian(p, 4));
}

struct section {
  std::string type;
  std::uint64_t offset;  // of its descriptor
  std::uint64_t size;    // descriptor included
};

std::string segment_name(std::size_t index) { return "segment " + std::to_string(index + 1); }

// Returns false so that a check can store its reason and give up in one return statement.
bool fail(std::string* why, const std::string& text) {
  *why = text;
  return false;
}

// Refuses a range outside the segment before the callback sees it. The offset is compared first so
// that the subtraction cannot wrap: with a size of 100 and an offset of 90, a length of 20 fails
// against the 10 bytes left.
bool read_at(const ewf_segment_bytes& segment, std::uint64_t offset, unsigned char* buffer,
             std::size_t length) {
  return offset <= segment.size && length <= segment.size - offset &&
         segment.read(segment.context, offset, buffer, length);
}

// The chain of sections of one segment, from the file header to its "next"
// or "done" section.  Every offset moves forward, so the walk ends.
bool walk_sections(const ewf_segment_bytes& segment, std::size_t index,
                   std::vector<section>* sections, std::string* why, bool* cut_short) {
  unsigned char header[kFileHeaderBytes];
  if (!read_at(segment, 0, header, sizeof header) ||
      std::memcmp(header, kSignature, sizeof kSignature) != 0)
    return fail(why, segment_name(index) + " does not begin as an E01 segment does");
  std::uint64_t offset = kFileHeaderBytes;
  for (;;) {
    unsigned char descriptor[kDescriptorBytes];
    // A descriptor that cannot be read in full means the chain stops before its closing section,
    // which is reported as a set that ends early, not as damage.
    if (!read_at(segment, offset, descriptor, sizeof descriptor)) {
      *cut_short = true;
      return fail(why, segment_name(index) + " ends inside its chain of sections (at byte " +
                           std::to_string(offset) + ")");
    }
    // The descriptor's last four bytes hold the checksum of the 72 before them. It is compared
    // before any field is used, so that a damaged offset is not followed.
    if (adler32(descriptor, 72) != le32(descriptor + 72))
      return fail(why, "the section at byte " + std::to_string(offset) + " of " +
                           segment_name(index) + " fails its checksum");
    section s;
    // A type name that fills all 16 bytes has no terminator, hence the bounded length.
    s.type.assign(reinterpret_cast<const char*>(descriptor),
                  strnlen(reinterpret_cast<const char*>(descriptor), 16));
    s.offset = offset;
    s.size = little_endian(descriptor + 24, 8);
    const std::uint64_t next = little_endian(descriptor + 16, 8);
    sections->push_back(s);
    // The closing section leaves before the tests below, so its size and next offset are not
    // checked.
    if (s.type == "next" || s.type == "done") return true;
    if (s.size < kDescriptorBytes)
      return fail(why, "the " + s.type + " section of " + segment_name(index) + " is too short");
    // Equal counts as backward too: a section that names itself would keep the loop going for
    // ever.
    if (next <= offset)
      return fail(why, "the " + s.type + " section of " + segment_name(index) +
                           " points back to an earlier section");
    // Neither subtraction can wrap, because a whole descriptor was just read at offset. In a file
    // of 1000 bytes the next descriptor may start at byte 924 at the latest.
    if (s.size > segment.size - offset || next > segment.size - kDescriptorBytes) {
      *cut_short = true;
      return fail(why, segment_name(index) + " is cut short: its " + s.type +
                           " section runs past the end of the file");
    }
    offset = next;
  }
}

struct volume {
  std::uint32_t chunks;
  std::uint32_t sectors_per_chunk;
  std::uint32_t bytes_per_sector;
  std::uint64_t sectors;
};

// Copies out what the image claims and judges none of it: check_volume does that once the tables
// have been counted.
bool read_volume(const ewf_segment_bytes& segment, const section& s, volume* v, std::string* why) {
  unsigned char data[kVolumeBytes];
  if (s.size < kDescriptorBytes + kVolumeBytes ||
      !read_at(segment, s.offset + kDescriptorBytes, data, sizeof data))
    return fail(why, "its volume section is too short");
  v->chunks = le32(data + 4);
  v->sectors_per_chunk = le32(data + 8);
  v->bytes_per_sector = le32(data + 12);
  v->sectors = little_endian(data + 16, 8);
  return true;
}

// Where a table's entries lie, and the base they are relative to. Each entry takes four bytes.
struct table {
  std::uint32_t entries;
  std::uint64_t base;
  std::uint64_t entries_offset;  // in the segment
};

// Serves table and table2 sections alike. On success the entries it claims fit in the section, so
// check_entries can rely on the count.
bool read_table(const ewf_segment_bytes& segment, std::size_t index, const section& s, table* t,
                std::string* why) {
  unsigned char header[kTableHeaderBytes];
  if (s.size < kDescriptorBytes + kTableHeaderBytes ||
      !read_at(segment, s.offset + kDescriptorBytes, header, sizeof header))
    return fail(why, "a " + s.type + " section of " + segment_name(index) + " is too short");
  if (adler32(header, 20) != le32(header + 20))
    return fail(why, "a " + s.type + " section of " + segment_name(index) + " fails its checksum");
  t->entries = le32(header);
  t->base = little_endian(header + 8, 8);
  t->entries_offset = s.offset + kDescriptorBytes + kTableHeaderBytes;
  // Multiplied in 64 bits, since a damaged count times 4 could wrap in 32. A section of 500 bytes
  // leaves 400 for entries, so it may claim 100 at most.
  if (std::uint64_t{t->entries} * 4 > s.size - kDescriptorBytes - kTableHeaderBytes)
    return fail(why, "a " + s.type + " section of " + segment_name(index) + " claims " +
                         std::to_string(t->entries) + " entries, more than it holds");
  return true;
}

// Every chunk a table names lies in its segment; with `backup`, the backup
// copy lists the same chunks.  Read a block at a time.
bool check_entries(const ewf_segment_bytes& segment, std::size_t index, const table& t,
                   const table* backup, std::string* why) {
  // With the counts equal one loop bound serves both copies, and with the bases equal the same
  // entries name the same offsets.
  if (backup != nullptr && (backup->entries != t.entries || backup->base != t.base))
    return fail(why, "a table of " + segment_name(index) + " and its backup copy differ");
  std::vector<unsigned char> block(kEntriesPerBlock * 4);
  std::vector<unsigned char> copy(backup != nullptr ? block.size() : 0);
  // A table of 40,000 entries takes three passes, of 16,384, 16,384 and 7,232; an empty one takes
  // none and passes.
  for (std::uint64_t done = 0; done < t.entries;) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kEntriesPerBlock, t.entries - done));
    if (!read_at(segment, t.entries_offset + done * 4, block.data(), count * 4))
      return fail(why, "a table of " + segment_name(index) + " cannot be read");
    if (backup != nullptr &&
        (!read_at(segment, backup->entries_offset + done * 4, copy.data(), count * 4) ||
         std::memcmp(block.data(), copy.data(), count * 4) != 0))
      return fail(why, "a table of " + segment_name(index) + " and its backup copy differ");
    for (std::size_t i = 0; i < count; ++i) {
      // The top bit of an entry is not part of the offset, so it is masked off before the base is
      // added.
      const std::uint64_t chunk = t.base + (le32(block.data() + i * 4) & 0x7fffffffu);
      if (chunk >= segment.size)
        return fail(why, "a table of " + segment_name(index) + " names a chunk outside its file");
    }
    done += count;
  }
  return true;
}

bool check_volume(const volume& v, std::uint64_t table_entries, std::string* why) {
  const std::uint32_t bps = v.bytes_per_sector;
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 520 & 519 is 512
  // and is refused.
  if (bps < 512 || bps > 65536 || (bps & (bps - 1)) != 0)
    return fail(why, "its volume section gives " + std::to_string(bps) + "-byte sectors");
  if (v.sectors_per_chunk == 0 || std::uint64_t{v.sectors_per_chunk} * bps > kMaxChunkBytes)
    return fail(why, "its volume section gives chunks of " + std::to_string(v.sectors_per_chunk) +
                         " sectors");
  if (v.chunks != table_entries)
    return fail(why, "its volume section claims " + std::to_string(v.chunks) +
                         " chunks, and its tables list " + std::to_string(table_entries));
  // Fewer sectors than the chunks could hold is fine, as the last chunk may be partly filled. With
  // 10 chunks of 64 sectors, 640 pass and 641 do not.
  if (v.sectors > std::uint64_t{v.chunks} * v.sectors_per_chunk)
    return fail(why, "its volume section claims " + std::to_string(v.sectors) +
                         " sectors, more than its " + std::to_string(v.chunks) + " chunks hold");
  return true;
}

}  // namespace

std::uint32_t adler32(const unsigned char* bytes, std::size_t length) {
  constexpr std::uint32_t kModulus = 65521;
  // Starting a at 1 makes the checksum of no bytes 1, not 0. The single byte 97 gives a = 98 and b
  // = 98, so 0x00620062.
  std::uint32_t a = 1, b = 0;
  while (length > 0) {
    // 5552 bytes at most before the sums could overflow 32 bits.
    const std::size_t run = std::min<std::size_t>(length, 5552);
    for (std::size_t i = 0; i < run; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= kModulus;
    b %= kModulus;
    bytes += run;
    length -= run;
  }
  return b << 16 | a;
}

APIRET check_ewf_segments(const std::vector<ewf_segment_bytes>& segments, std::string* why,
                          bool* ends_early) {
  *ends_early = false;
  volume v{};
  bool have_volume = false;
  std::uint64_t table_entries = 0;
  for (std::size_t index = 0; index < segments.size(); ++index) {
    const ewf_segment_bytes& segment = segments[index];
    std::vector<section> sections;
    if (!walk_sections(segment, index, &sections, why, ends_early)) return ERROR_INVALID_DATA;
    // The last segment of a set ends with "done", every other with "next".
    if (index + 1 == segments.size() && sections.back().type != "done") {
      *ends_early = true;
      *why = "its last segment, " + segment_name(index) + ", is not the last of the set";
      return ERROR_INVALID_DATA;
    }
    // True while `last` holds a table whose backup copy has not been met yet.
    bool have_table = false;
    table last{};
    for (const section& s : sections) {
      // Only the first such section of the first segment counts; later ones are passed over.
      if ((s.type == "volume" || s.type == "disk") && index == 0 && !have_volume) {
        if (!read_volume(segment, s, &v, why)) return ERROR_INVALID_DATA;
        have_volume = true;
      } else if (s.type == "table") {
        if (!read_table(segment, index, s, &last, why)) return ERROR_INVALID_DATA;
        if (!check_entries(segment, index, last, nullptr, why)) return ERROR_INVALID_DATA;
        // Only table sections are counted. Adding table2 as well would count the same chunks twice
        // and fail the comparison in check_volume.
        table_entries += last.entries;
        have_table = true;
      } else if (s.type == "table2" && have_table) {
        table backup{};
        if (!read_table(segment, index, s, &backup, why) ||
            !check_entries(segment, index, last, &backup, why))
          return ERROR_INVALID_DATA;
        // One backup copy per table: a further table2 is passed over until another table section
        // comes.
        have_table = false;
      }
    }
  }
  // An empty list of segments ends up here too, as the loop never ran.
  if (!have_volume) {
    *why = "its first segment has no volume section";
    return ERROR_INVALID_DATA;
  }
  return check_volume(v, table_entries, why) ? NO_ERROR : ERROR_INVALID_DATA;
}

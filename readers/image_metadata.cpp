#include "readers/image_metadata.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/byte_order.h"

namespace {

// Descriptors are a few hundred bytes; more is not a descriptor.
constexpr std::uint64_t kMaxDescriptorBytes = 1 << 20;
constexpr std::uint64_t kMaxBackingName = 1023;  // as qcow2 writers allow

bool read_at(const metadata_source& file, std::uint64_t offset, unsigned char* buffer,
             std::size_t length) {
  return offset <= file.size && length <= file.size - offset &&
         file.read(file.context, offset, buffer, length);
}

metadata_verdict damaged(std::string* why, const std::string& text) {
  *why = text;
  return metadata_verdict::damaged;
}

metadata_verdict unsupported(std::string* why, const std::string& text) {
  *why = text;
  return metadata_verdict::unsupported;
}

// The header extensions of a qcow2 image, from `offset` up to the end of
// its first cluster: the backing file's format is one of them.
bool read_qcow2_extensions(const metadata_source& file, std::uint64_t offset, std::uint64_t end,
                           qcow2_facts* facts) {
  constexpr std::uint32_t kBackingFormat = 0xe2792aca;
  while (offset + 8 <= end) {
    unsigned char header[8];
    if (!read_at(file, offset, header, sizeof header)) return false;
    const std::uint32_t type = static_cast<std::uint32_t>(big_endian(header, 4));
    const std::uint64_t length = big_endian(header + 4, 4);
    if (type == 0) return true;
    if (length > end - offset - 8) return false;
    if (type == kBackingFormat && length > 0 && length < 64) {
      char name[64] = {};
      if (!read_at(file, offset + 8, reinterpret_cast<unsigned char*>(name), length)) return false;
      facts->backing_format.assign(name, strnlen(name, length));
    }
    offset += 8 + (length + 7) / 8 * 8;
  }
  return true;
}

// Every table and cluster a qcow2 image's L1 and L2 tables point to lies
// inside the file, on a cluster boundary: QEMU reads a cut-short image's
// missing clusters as zeros, and an L2 entry off its boundary as data from
// the wrong place.  The tables are read a piece at a time, so that a
// hostile size costs reading the file, never memory.
metadata_verdict check_qcow2_tables(const metadata_source& file, const unsigned char* header,
                                    std::uint64_t cluster_bits, bool extended_l2,
                                    std::string* why) {
  // Extended L2 entries carry a second word, of subcluster bits.
  const std::uint64_t entry_bytes = extended_l2 ? 16 : 8;
  constexpr std::uint64_t kOffsetMask = 0x00fffffffffffe00ull;
  constexpr std::uint64_t kCompressed = std::uint64_t{1} << 62;
  const std::uint64_t cluster = std::uint64_t{1} << cluster_bits;
  const std::uint64_t l1_entries = big_endian(header + 36, 4);
  const std::uint64_t l1_offset = big_endian(header + 40, 8);
  if (l1_entries > file.size / 8 || l1_offset > file.size || l1_entries * 8 > file.size - l1_offset)
    return damaged(why, "its L1 table lies outside the file");
  if (l1_offset % cluster != 0) return damaged(why, "its L1 table is not on a cluster boundary");
  std::vector<unsigned char> l1(
      static_cast<std::size_t>(std::min<std::uint64_t>(l1_entries * 8, 65536)));
  std::vector<unsigned char> l2(static_cast<std::size_t>(cluster));
  for (std::uint64_t first = 0; first < l1_entries; first += l1.size() / 8) {
    const std::uint64_t count = std::min<std::uint64_t>(l1.size() / 8, l1_entries - first);
    if (!read_at(file, l1_offset + first * 8, l1.data(), count * 8))
      return damaged(why, "its L1 table cannot be read");
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t l2_offset = big_endian(l1.data() + i * 8, 8) & kOffsetMask;
      if (l2_offset == 0) continue;
      if (l2_offset % cluster != 0) return damaged(why, "an L2 table is not on a cluster boundary");
      if (!read_at(file, l2_offset, l2.data(), l2.size()))
        return damaged(why, "an L2 table lies outside the file (cut short?)");
      for (std::uint64_t j = 0; j < cluster / entry_bytes; ++j) {
        const std::uint64_t entry = big_endian(l2.data() + j * entry_bytes, 8);
        if (entry & kCompressed) {
          // The host offset sits in the low bits, its length above them.
          const std::uint64_t host = entry & ((std::uint64_t{1} << (62 - (cluster_bits - 8))) - 1);
          if (host >= file.size)
            return damaged(why, "a compressed cluster lies outside the file (cut short?)");
          continue;
        }
        const std::uint64_t host = entry & kOffsetMask;
        if (host == 0) continue;
        if (host % cluster != 0) return damaged(why, "a data cluster is not on a cluster boundary");
        // (The last cluster may end early: with subclusters only what was
        // written of it is in the file.)
        if (host >= file.size)
          return damaged(why, "a data cluster lies outside the file (cut short?)");
      }
    }
  }
  return metadata_verdict::readable;
}

// The value of `key="value"` (or key = "value") on a descriptor line.
bool descriptor_value(const std::string& line, const char* key, std::string* value) {
  const std::size_t length = std::strlen(key);
  if (line.compare(0, length, key) != 0) return false;
  std::size_t at = line.find_first_not_of(" \t", length);
  if (at == std::string::npos || line[at] != '=') return false;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos) return false;
  if (line[at] == '"') {
    const std::size_t close = line.find('"', at + 1);
    if (close == std::string::npos) return false;
    *value = line.substr(at + 1, close - at - 1);
  } else {
    *value = line.substr(at, line.find_first_of(" \t\r", at) - at);
  }
  return true;
}

// White space between the words of a descriptor line, as QEMU reads them.
constexpr const char* kDescriptorSpace = " \t\v\f\r";

// The words of a line: runs of anything but white space, a quoted word
// running to its closing quote.
std::vector<std::string> descriptor_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = line.find_first_not_of(kDescriptorSpace, at);
    if (start == std::string::npos) return words;
    if (line[start] == '"') {
      const std::size_t close = line.find('"', start + 1);
      at = close == std::string::npos ? line.size() : close + 1;
    } else {
      at = line.find_first_of(kDescriptorSpace, start);
      if (at == std::string::npos) at = line.size();
    }
    words.push_back(line.substr(start, at - start));
  }
}

bool is_decimal(const std::string& text) {
  return !text.empty() && text.size() <= 18 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// One extent line: ACCESS SECTORS TYPE ["FILE" [OFFSET]].
bool parse_extent(const std::string& line, const std::vector<std::string>& words,
                  vmdk_extent* extent, std::string* why) {
  const std::string sectors = words.size() > 1 ? words[1] : "";
  const std::string type = words.size() > 2 ? words[2] : "";
  const std::string file = words.size() > 3 ? words[3] : "";
  const std::string offset = words.size() > 4 ? words[4] : "";
  if (!is_decimal(sectors)) {
    *why = "an extent line of its descriptor gives no size: " + line;
    return false;
  }
  extent->sectors = std::stoull(sectors);
  extent->offset = 0;
  if (type == "ZERO") {
    extent->type = vmdk_extent::kind::zero;
    return true;
  }
  if (file.size() < 2 || file.front() != '"' || file.back() != '"') {
    *why = "an extent line of its descriptor names no file: " + line;
    return false;
  }
  extent->file = file.substr(1, file.size() - 2);
  if (type == "FLAT" || type == "VMFS") {
    extent->type = vmdk_extent::kind::flat;
    if (!offset.empty()) {
      if (!is_decimal(offset)) {
        *why = "an extent line of its descriptor gives a bad offset: " + line;
        return false;
      }
      extent->offset = std::stoull(offset);
    }
    return true;
  }
  if (type == "SPARSE" || type == "VMFSSPARSE") {
    extent->type = vmdk_extent::kind::sparse;
    return true;
  }
  *why = "has an extent of type " + type + ": " + line;
  return false;
}

// The kinds of descriptor file QEMU reads.
bool known_create_type(const std::string& type) {
  for (const char* known : {"monolithicFlat", "twoGbMaxExtentFlat", "twoGbMaxExtentSparse", "vmfs",
                            "vmfsSparse"})
    if (type == known) return true;
  return false;
}

// The descriptor as the image server is given it, written here from what
// was read: nothing of the original text reaches the server, so no line
// of it can name a file for the server to open.
std::string canonical_descriptor(const std::string& cid, const std::string& create_type,
                                  const std::vector<vmdk_extent>& extents) {
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=" + cid +
                     "\nparentCID=ffffffff\ncreateType=\"" + create_type + "\"\n";
  // (No empty line: QEMU would read the extent line after one twice.)
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const vmdk_extent& extent = extents[i];
    const bool flat = extent.type == vmdk_extent::kind::flat;
    text += "RW " + std::to_string(extent.sectors) + (flat ? " FLAT" : " SPARSE") + " \"/extent-" +
            std::to_string(i) + "\"";
    if (flat) text += " " + std::to_string(extent.offset);
    text += "\n";
  }
  return text;
}

// The lines of a descriptor that matter here.  An extent line is one whose
// first word says its access, whatever white space parts its words.
metadata_verdict parse_descriptor(const std::string& text, bool want_extents, vmdk_facts* facts,
                                  std::string* why) {
  std::string parent_cid;
  std::string cid = "fffffffe";
  std::string create_type;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find_first_not_of(kDescriptorSpace);
    if (first == std::string::npos || line[first] == '#') continue;
    line.erase(line.find_last_not_of(kDescriptorSpace) + 1);
    line.erase(0, first);
    std::string value;
    const std::vector<std::string> words = descriptor_words(line);
    const std::string& access = words.front();  // (the line holds more than white space)
    if (descriptor_value(line, "parentFileNameHint", &value)) {
      facts->parent_name = value;
    } else if (descriptor_value(line, "parentCID", &value)) {
      parent_cid = value;
    } else if (descriptor_value(line, "CID", &value)) {
      if (value.size() == 8 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
        cid = value;
    } else if (descriptor_value(line, "createType", &value)) {
      create_type = value;
    } else if (access == "RW" || access == "RDONLY" || access == "NOACCESS") {
      if (!want_extents) continue;
      vmdk_extent extent{};
      if (!parse_extent(line, words, &extent, why)) return metadata_verdict::unsupported;
      // QEMU reads only writable extents with a file; it would leave out
      // the others and so move every extent after them.
      if (extent.type == vmdk_extent::kind::zero || access != "RW")
        return unsupported(why, "has an extent that is not a plain writable file: " + line);
      facts->extents.push_back(extent);
    }
  }
  // A parent counts only where the descriptor says it has one.
  if (parent_cid.empty() || parent_cid == "ffffffff") facts->parent_name.clear();
  if (!want_extents) return metadata_verdict::readable;
  if (facts->extents.empty()) return damaged(why, "its descriptor names no extent");
  if (!known_create_type(create_type))
    return unsupported(why, "is a VMDK descriptor of type \"" + create_type + "\"");
  facts->served_descriptor = canonical_descriptor(cid, create_type, facts->extents);
  return metadata_verdict::readable;
}

// A sparse header of no capacity with a descriptor offset: QEMU then reads
// the descriptor there, whatever size the header gives it (none at all
// included), and opens the extents it names by those names itself.
bool names_extents_itself(const unsigned char* header) {
  const std::uint64_t capacity = little_endian(header + 12, 8);
  const std::uint64_t offset = little_endian(header + 28, 8);
  return capacity == 0 && offset != 0;
}

}  // namespace

metadata_verdict read_qcow2_facts(const metadata_source& file, qcow2_facts* facts,
                                  std::string* why) {
  unsigned char header[104] = {};
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, 104));
  if (have < 48 || !read_at(file, 0, header, have) || std::memcmp(header, "QFI\xfb", 4) != 0)
    return damaged(why, "its header is cut short or not a qcow header");
  const std::uint64_t version = big_endian(header + 4, 4);
  const std::uint64_t backing_offset = big_endian(header + 8, 8);
  const std::uint64_t backing_size = big_endian(header + 16, 4);
  std::uint64_t crypt = 0;
  if (version == 1) {
    crypt = big_endian(header + 36, 4);
  } else if (version == 2 || version == 3) {
    crypt = big_endian(header + 32, 4);
  } else {
    return damaged(
        why, "its header gives version " + std::to_string(version) + ", which no qcow image has");
  }
  if (crypt != 0) return unsupported(why, "is encrypted");
  if (backing_offset != 0) {
    if (backing_size == 0 || backing_size > kMaxBackingName || backing_offset > file.size ||
        backing_size > file.size - backing_offset)
      return damaged(why, "the name of its backing file lies outside the image");
    std::string name(backing_size, '\0');
    if (!read_at(file, backing_offset, reinterpret_cast<unsigned char*>(name.data()), backing_size))
      return damaged(why, "the name of its backing file cannot be read");
    if (name.find('\0') != std::string::npos)
      return damaged(why, "the name of its backing file holds a NUL byte");
    facts->backing_name = name;
  }
  if (version == 1) return metadata_verdict::readable;
  const std::uint64_t cluster_bits = big_endian(header + 20, 4);
  if (cluster_bits < 9 || cluster_bits > 21)
    return damaged(why, "its clusters are 2^" + std::to_string(cluster_bits) + " bytes");
  std::uint64_t extensions = 72;
  bool extended_l2 = false;
  if (version == 3) {
    if (have < 104) return damaged(why, "its header is cut short");
    const std::uint64_t incompatible = big_endian(header + 72, 8);
    if (incompatible & 2)
      return damaged(why, "it is marked corrupt (check it with qemu-img check)");
    if (incompatible & 4) return unsupported(why, "keeps its data in a separate data file");
    if (incompatible & ~std::uint64_t{0x1f})
      return unsupported(why, "uses qcow2 features this program does not know");
    extended_l2 = (incompatible & 0x10) != 0;
    extensions = big_endian(header + 100, 4);
    if (extensions < 104) return damaged(why, "its header length is too small");
  }
  const std::uint64_t cluster = std::uint64_t{1} << cluster_bits;
  if (!read_qcow2_extensions(file, extensions, std::min(cluster, file.size), facts))
    return damaged(why, "its header extensions do not hold together");
  return check_qcow2_tables(file, header, cluster_bits, extended_l2, why);
}

metadata_verdict read_vmdk_facts(const metadata_source& file, vmdk_facts* facts, std::string* why) {
  unsigned char header[64] = {};
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, 64));
  if (!read_at(file, 0, header, have)) return damaged(why, "its header cannot be read");
  facts->descriptor_file = false;
  if (have >= 4 && std::memcmp(header, "KDMV", 4) == 0) {
    if (have < 64) return damaged(why, "its header is cut short");
    // The embedded descriptor, for a parent.
    const std::uint64_t offset = little_endian(header + 28, 8);
    const std::uint64_t sectors = little_endian(header + 36, 8);
    if (names_extents_itself(header))
      return unsupported(why, "is a sparse VMDK whose embedded descriptor names its extents");
    if (offset == 0 || sectors == 0) return metadata_verdict::readable;
    if (sectors > kMaxDescriptorBytes / 512 || offset > file.size / 512 ||
        sectors * 512 > file.size - offset * 512)
      return damaged(why, "its descriptor lies outside the file");
    std::string text(sectors * 512, '\0');
    if (!read_at(file, offset * 512, reinterpret_cast<unsigned char*>(text.data()), text.size()))
      return damaged(why, "its descriptor cannot be read");
    text.resize(strnlen(text.c_str(), text.size()));
    return parse_descriptor(text, false, facts, why);
  }
  if (have >= 4 && std::memcmp(header, "COWD", 4) == 0) return metadata_verdict::readable;
  // A text descriptor naming the extent files.
  if (file.size > kMaxDescriptorBytes) return damaged(why, "too large for a descriptor");
  std::string text(file.size, '\0');
  if (!read_at(file, 0, reinterpret_cast<unsigned char*>(text.data()), text.size()))
    return damaged(why, "its descriptor cannot be read");
  if (text.rfind("# Disk DescriptorFile", 0) != 0)
    return damaged(why, "it is neither a sparse extent nor a descriptor");
  // The text ends at its first NUL byte, as QEMU reads it (a descriptor
  // file is often padded with them).
  text.resize(strnlen(text.c_str(), text.size()));
  facts->descriptor_file = true;
  return parse_descriptor(text, true, facts, why);
}

metadata_verdict read_vhd_facts(const metadata_source& file, std::string* why) {
  if (file.size < 512) return damaged(why, "it is too small to hold a footer");
  // A dynamic or differencing disk begins with a copy of its footer, which
  // is the one read; a fixed disk has its footer at the end only.
  unsigned char footer[512];
  const bool dynamic = read_at(file, 0, footer, 512) && std::memcmp(footer, "conectix", 8) == 0;
  if (!dynamic &&
      (!read_at(file, file.size - 512, footer, 512) || std::memcmp(footer, "conectix", 8) != 0))
    return damaged(why, "it has no footer");
  std::uint32_t sum = 0;
  for (int b = 0; b < 512; ++b)
    if (b < 64 || b >= 68) sum += footer[b];
  if (static_cast<std::uint32_t>(~sum) != big_endian(footer + 64, 4))
    return damaged(why, "its footer fails its checksum");
  const std::uint64_t type = big_endian(footer + 60, 4);
  if (type == 4) return unsupported(why, "is a differencing VHD (it builds on a parent disk)");
  if ((dynamic && type != 3) || (!dynamic && type != 2))
    return damaged(why, "its footer gives disk type " + std::to_string(type) + " for a " +
                            (dynamic ? "dynamic" : "fixed") + " layout");
  return metadata_verdict::readable;
}

metadata_verdict check_sparse_extent(const metadata_source& file, std::string* why) {
  unsigned char header[64] = {};
  if (file.size < 64 || !read_at(file, 0, header, 64))
    return damaged(why, "a sparse extent it names is cut short");
  if (std::memcmp(header, "COWD", 4) == 0) return metadata_verdict::readable;
  if (std::memcmp(header, "KDMV", 4) != 0)
    return damaged(why, "a sparse extent it names is not a sparse VMDK extent");
  if (names_extents_itself(header))
    return unsupported(why, "names a sparse extent whose embedded descriptor names extents of its own");
  return metadata_verdict::readable;
}

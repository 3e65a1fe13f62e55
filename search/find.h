// What a search finds, as every report, dump file and place sees it: a
// find is one report line (every occurrence of one pattern that starts in
// one sector), and it carries each of those occurrences: where it starts and
// ends on the disk, and where its bytes came from when they were not read
// straight off the disk.  Whoever tells about a find reads its occurrences;
// nothing finds them a second time.
#ifndef PLATTERHUNT_SEARCH_FIND_H_
#define PLATTERHUNT_SEARCH_FIND_H_

#include <cstdint>

#include "base/geometry.h"
#include "base/place.h"

// How a keyword's text was found on the disk.
enum class text_form : std::uint8_t {
  ascii,    // its bytes as given, ASCII letters in either case
  utf16le,  // UTF-16LE, letters in any case (as bytes, each as a code unit,
            // for a keyword that is not UTF-8)
  utf8,     // UTF-8, every letter in any case and in any of its spellings
  utf16be,
  windows_1252,
  windows_1250,
  windows_1251,
  windows_1253,
  iso_8859_1,
  cp437,
  cp850,
};
constexpr int kTextFormCount = 11;

// What a string search looks for.
struct keyword {
  const unsigned char* text;  // as given, NUL-terminated for printing
  std::uint32_t length;       // bytes, without the terminator
  std::uint32_t index;        // place in the list of keywords, from 0
};

// A sector of the disk: cylinder and head of its track, and its 0-based
// index within that track (the sector number is index + 1).
struct sector_location {
  std::uint16_t cylinder;
  std::uint16_t head;
  std::uint32_t sector_index;
};

// Where the sector of logical block address `lba` lies on a disk of
// `geometry`.
inline sector_location sector_of_lba(const disk_geometry& geometry, std::uint64_t lba) {
  const std::uint64_t per_track = geometry.sectors_per_track;
  const std::uint64_t per_cylinder = per_track * geometry.heads;
  return sector_location{static_cast<std::uint16_t>(lba / per_cylinder),
                         static_cast<std::uint16_t>(lba % per_cylinder / per_track),
                         static_cast<std::uint32_t>(lba % per_track)};
}

// The bytes of a sector and of the disk around it, as far as they are at
// hand: `before` bytes before `sector` and `after` bytes after its end can be
// read as well.
struct byte_window {
  const unsigned char* sector;  // kSectorSize bytes
  std::uint32_t before;
  std::uint32_t after;
};

// Bytes of context kept around an occurrence, at most.
constexpr std::uint32_t kContextBytes = 32;

// One container on the way from the disk to decoded data: its kind, its
// name as it stores it (evidence: escape it when telling; none for most
// gzip members and PDF streams), and where it starts: a disk byte for the
// outermost, a byte of the data decoded from the one before for the others.
struct container_link {
  const char* kind;  // "gzip member", "zip member", "PDF stream"
  const unsigned char* name;
  std::uint32_t name_length;
  std::uint64_t offset;
};

// A stretch of the disk that bytes of a file read as its file system
// assembles it came from (/LOGICAL): `length` bytes from disk byte
// `start`, in the sector at `lba`.
struct disk_piece {
  std::uint64_t start;
  std::uint64_t length;
  std::uint64_t lba;
  sector_location where;
};

// Where the bytes of an occurrence came from when they are not the disk's
// own: data decoded from a container that begins on the disk, or from one
// inside what that decodes to, and so on (the chain, outermost first).
struct decoded_origin {
  std::uint64_t container_offset;  // disk byte where the outermost container starts
  const container_link* chain;
  std::uint32_t chain_length;  // the last link is the container whose data holds it
  const char* ending;    // how decoding ended: "complete", "cut short", "damaged", ...
  bool ended_well;       // decoding reached the data's own end
  const char* checksum;  // the CRC-32: "verified", "failed", "not checked"
  // What was searched: "" the decoded bytes; "text" an XML member's text
  // as a reader sees it (markup out, references decoded), where only what
  // its bytes do not show as they stand is found.
  const char* view;
  // Occurrences of this pattern in all of the decoded data; the find
  // carries the first of them.
  std::uint64_t total;
  // The decoded bytes (or text) around the occurrence: `context_length` of
  // them, the first at `context_start` of the decoded data (or text).
  std::uint64_t context_start;
  const unsigned char* context;
  std::uint32_t context_length;
  // Read from a file as its file system assembles it (the chain's first
  // link is the file): how the file holds these bytes ("fragmented",
  // "compressed", "resident") and the stretches of the disk they came from,
  // in file order (for compressed data, the first sector of each
  // compression unit).  Null and 0 for data decoded from the disk's bytes.
  const char* storage;
  const disk_piece* pieces;
  std::uint32_t piece_count;
  // The file it was read from, where the data came from a file: its place,
  // whoever else's data its clusters once held.  Null otherwise.
  const find_place* file_place;
};

// One occurrence: the bytes [start, end) of the disk (or, with an origin,
// of the data decoded from the container it names).
struct occurrence {
  std::uint64_t start;
  std::uint64_t end;
  const decoded_origin* origin;  // null: read straight off the disk
};

enum class find_kind {
  keyword,          // a keyword, in one of its forms
  boot_signature,   // 0x55 0xAA ending a sector
  container_start,  // the first bytes of a compressed container (/DECODE):
                    // for the search inside it, never told as a find
};

// One report line: every occurrence of one pattern (a keyword in one form,
// or the boot signature) that starts in one sector.
struct find_record {
  find_kind kind;
  sector_location where;
  std::uint64_t lba;  // the sector's logical block address
  // Keyword finds: the keyword, the form it was found in and the bytes of
  // that form as searched.
  const keyword* word;
  text_form form;
  const unsigned char* pattern;
  std::uint32_t pattern_length;
  std::uint32_t count;             // occurrences that start in the sector
  const occurrence* occurrences;   // `count` of them, in the order of their starts
  std::uint32_t ordinal;           // keyword finds: this line's number in the run, from 1
  // The sector, and around it at least the longest pattern and kContextBytes
  // after it and kContextBytes before it, where the range holds them.
  byte_window bytes;
  // The dump file of this line: its number (0 when not dumping) and why it
  // could not be written (0 when it was).  Filled in by the dump stage
  // before the reports see the find.
  std::uint32_t dump_ordinal;
  int dump_error;
};

// Where the search hands its finds, one at a time, in disk order.
struct find_sink {
  void* state;
  void (*found)(void* state, const find_record& find);
};

// The search state of one run, kept by the scan across pieces and read by
// the run for its verdict.
struct match_tracker {
  bool found;                    // at least one find has been handed over
  std::uint32_t report_ordinal;  // keyword finds so far: numbers the dump files
};

// What a string search found of one keyword.
struct keyword_tally {
  std::uint64_t occurrences[kTextFormCount];  // by form (text_form)
  std::uint64_t sectors;         // sectors with at least one, in either form
};

#endif  // PLATTERHUNT_SEARCH_FIND_H_

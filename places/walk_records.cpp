#include "places/walk_records.h"

#include <cstdlib>
#include <vector>

namespace {

// A field without tabs or newlines: those, and the backslash, escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Doubled, so that a text holding a backslash followed by a 't' does not come back as a tab.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Undoes `escaped`. Any other character after a backslash stands for itself, which covers the
// doubled backslash too; a lone backslash at the end is kept.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  // The rest after the last tab is pushed even when empty, so an empty line still has a
  // `fields[0]`.
  fields.push_back(line.substr(start));
  return fields;
}

// A decimal number of at most `max`, nothing else around it.
bool read_number(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  // The largest 64-bit value has 20 digits; leading zeros count toward the limit.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests result * 10 + digit against `max` without computing it, as it could wrap. With max 25
    // and result 2, digit 5 passes (20 / 10 = 2) and digit 6 fails (19 / 10 = 1). `digit > max`
    // comes first to keep the subtraction from wrapping.
    if (digit > max || result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

}  // namespace

std::string place_record(const find_place& place) {
  return "P\t" + std::to_string(static_cast<int>(place.kind)) + "\t" +
         std::to_string(place.partition) + "\t" + (place.deleted ? "1" : "0") + "\t" +
         std::to_string(place.entry) + "\t" + escaped(place.file_system) + "\t" +
         escaped(place.entry_label) + "\t" + escaped(place.path) + "\n";
}

std::string offset_record(std::uint32_t place) { return "O\t" + std::to_string(place) + "\n"; }

std::string area_record(const disk_area& area) {
  return "A\t" + std::to_string(area.partition) + "\t" + std::to_string(area.start) + "\t" +
         std::to_string(area.end) + "\t" + escaped(area.file_system) + "\t" +
         escaped(area.description) + "\n";
}

std::string warning_record(const std::string& text) { return "W\t" + escaped(text) + "\n"; }

std::string progress_record(std::uint64_t files, const std::string& what) {
  return "S\t" + std::to_string(files) + "\t" + escaped(what) + "\n";
}

std::string end_record() { return "E\n"; }

std::string alive_record() { return ".\n"; }

bool read_walk_record(const std::string& line, walk_record* record) {
  const std::vector<std::string> fields = fields_of(line);
  const std::string& type = fields[0];
  std::uint64_t number = 0;
  if (type == "P" && fields.size() == 8) {
    std::uint64_t kind = 0, partition = 0, entry = 0;
    if (!read_number(fields[1], static_cast<std::uint64_t>(place_kind::unknown), &kind) ||
        !read_number(fields[2], INT32_MAX, &partition) ||
        (fields[3] != "0" && fields[3] != "1") || !read_number(fields[4], UINT64_MAX, &entry))
      return false;
    record->type = walk_record::kind::place;
    record->place = find_place{static_cast<place_kind>(kind), static_cast<int>(partition),
                               unescaped(fields[5]),        unescaped(fields[7]),
                               fields[3] == "1",            unescaped(fields[6]),
                               entry};
    return true;
  }
  if (type == "O" && fields.size() == 2 && read_number(fields[1], UINT32_MAX - 1, &number)) {
    record->type = walk_record::kind::offset;
    record->index = static_cast<std::uint32_t>(number);
    return true;
  }
  if (type == "A" && fields.size() == 6) {
    std::uint64_t partition = 0, start = 0, end = 0;
    if (!read_number(fields[1], INT32_MAX, &partition) ||
        !read_number(fields[2], UINT64_MAX, &start) || !read_number(fields[3], UINT64_MAX, &end) ||
        end < start)
      return false;
    record->type = walk_record::kind::area;
    record->area = disk_area{static_cast<int>(partition), start, end, unescaped(fields[4]),
                             unescaped(fields[5])};
    return true;
  }
  if (type == "W" && fields.size() == 2) {
    record->type = walk_record::kind::warning;
    record->text = unescaped(fields[1]);
    return true;
  }
  if (type == "S" && fields.size() == 3 && read_number(fields[1], UINT64_MAX, &number)) {
    record->type = walk_record::kind::progress;
    record->files = number;
    record->text = unescaped(fields[2]);
    return true;
  }
  if (line == "E") {
    record->type = walk_record::kind::end;
    return true;
  }
  if (line == ".") {
    record->type = walk_record::kind::alive;
    return true;
  }
  return false;
}

/*
 * Collects the byte offsets of the finds during a scan, then has a forked child tie them to places
 * on the disk and takes its answer back over a pipe. place_finds sorts the offsets and forks;
 * run_walk works in the child while listen_to_walk reads in the parent. They speak in lines of
 * tab-separated fields: S is progress, P a place, O the place of the next offset, W a warning, E
 * the end, a lone dot a sign of life. O lines carry no offset, so both sides depend on the same
 * sorted list.
 */
#include "cli/file_places.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/console.h"
#include "base/bounded_child.h"
#include "base/identity.h"
#include "base/printable.h"
#include "disk/file_systems.h"
#include "search/occurrences.h"

namespace {

// The child's address space, at most: the library's caches and what it
// builds of a file system fit well within it.
constexpr std::uint64_t kWalkMemoryBytes = 1024ull * 1024 * 1024;

constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// The list stops at 4 * 1024 * 1024 = 4194304 offsets; a later find leaves just the flag. Repeated
// offsets count towards the limit, since place_finds removes them afterwards.
void keep_offset(find_offsets* finds, std::uint64_t offset) {
  if (finds->offsets.size() == kMaxPlacedFinds) {
    finds->overflow = true;
    return;
  }
  finds->offsets.push_back(offset);
}

void keep_string_find(void* state, const string_find& find) {
  find_offsets* finds = static_cast<find_offsets*>(state);
  for (const std::uint32_t at : occurrence_offsets(find))
    keep_offset(finds, find.lba * kSectorSize + at);
}

void keep_signature_find(void* state, const signature_find& find) {
  // The signature bytes 55 AA end a 512-byte boot sector, at 510 and 511, so the find is kept at
  // the first of them.
  keep_offset(static_cast<find_offsets*>(state), find.lba * kSectorSize + 510);
}

void ignore_disk(void*, const disk_description&) {}
void ignore_plan(void*, const search_plan&) {}
void ignore_failure(void*, const track_failure&) {}
void ignore_verdict(void*, const search_verdict&) {}
void ignore_places(void*, const places_found&) {}

// The child's side: everything it says goes down `fd` as lines.
struct child_channel {
  int fd;
  const physical_disk* disk;
  std::chrono::steady_clock::time_point last_word;
};

void send(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t wrote = write(fd, at, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) _exit(3);  // the parent is gone
    at += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

// A field without tabs or newlines: those, and the backslash, escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash has to be escaped too: a name with a real backslash before a t would otherwise
    // come back with a tab in it.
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

// Undoes escaped. A doubled backslash followed by t gives one backslash and a plain t, because
// both halves of the pair are consumed together. A backslash that ends the text stands for itself.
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

// Says something at least every second, so that the parent knows the walk
// is alive while it reads the disk.
void keep_talking(child_channel* channel) {
  const auto now = std::chrono::steady_clock::now();
  if (now - channel->last_word < std::chrono::seconds(1)) return;
  channel->last_word = now;
  send(channel->fd, ".\n");
}

// The walk reads the disk through here, so a read doubles as its sign of life; a walk that neither
// reads nor reports progress runs into the parent's silence limit.
APIRET child_read(void* context, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  child_channel* channel = static_cast<child_channel*>(context);
  keep_talking(channel);
  return read_disk_bytes(channel->disk, offset, buffer, length);
}

void child_progress(void* context, const char* what, std::uint64_t files) {
  child_channel* channel = static_cast<child_channel*>(context);
  send(channel->fd, "S\t" + std::to_string(files) + "\t" + escaped(what) + "\n");
}

// Runs in the child and must not return, or the child would carry on with the parent's half of
// place_finds. E goes out last, so that an answer cut short can be told from a whole one.
[[noreturn]] void run_walk(int fd, const physical_disk& disk, std::uint64_t size,
                           const std::vector<std::uint64_t>& offsets, pid_t parent,
                           const std::vector<int>& keep) {
  // The parent's stop signals are the parent's: here they just end the walk.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, SIG_DFL);
  // Nothing the library prints reaches the examiner's terminal or report.
  if (silence_standard_streams() != 0) _exit(1);
  // (AddressSanitizer reserves more address space than the cap for itself.)
  const std::uint64_t address_space = kUnderAddressSanitizer ? 0 : kWalkMemoryBytes;
  // Root is given up already under sudo; a run as root walks as nobody.
  const child_bounds bounds{parser_identity(unchanged_identity()), address_space, keep.data(),
                            static_cast<int>(keep.size())};
  // The reason travels as a warning, which the parent adds in brackets to its own words: "it ended
  // with status 1 (the walk cannot be bounded: ...)".
  if (const int error = enter_bounded_child(bounds, parent)) {
    send(fd, "W\t" + escaped(std::string("the walk cannot be bounded: ") + std::strerror(error)) +
                 "\n");
    _exit(1);
  }
  child_channel channel{fd, &disk, std::chrono::steady_clock::now()};
  const disk_bytes bytes{&channel, child_read, size};
  const walk_progress progress{&channel, child_progress};
  placed_offsets result;
  place_offsets(bytes, offsets, progress, &result);
  for (const find_place& place : result.places)
    send(fd, "P\t" + std::to_string(static_cast<int>(place.kind)) + "\t" +
                 std::to_string(place.partition) + "\t" + (place.deleted ? "1" : "0") + "\t" +
                 std::to_string(place.entry) + "\t" + escaped(place.file_system) + "\t" +
                 escaped(place.entry_label) + "\t" + escaped(place.path) + "\n");
  std::string block;
  // Gathered into blocks of about 64 KiB, to spare a system call per find.
  for (std::uint32_t place : result.place_of) {
    block += "O\t" + std::to_string(place) + "\n";
    if (block.size() > 65536) {
      send(fd, block);
      block.clear();
    }
  }
  send(fd, block);
  for (const std::string& warning : result.warnings) send(fd, "W\t" + escaped(warning) + "\n");
  send(fd, "E\n");
  // _exit, not exit: the child must not run the exit handlers or flush the stdio buffers it copied
  // from the parent.
  _exit(0);
}

// Gives at least one field, even for an empty line, so take_line can look at the first without a
// check. Empty fields are kept.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// One line of the child's; progress is shown as it comes.  False when the
// line says more than a walk of these finds can have to say.
bool take_line(const std::string& line, bool status_line, std::size_t finds, parsed_walk* walk) {
  const std::vector<std::string> fields = fields_of(line);
  if (fields[0] == "S" && fields.size() == 3) {
    if (status_line) {
      const std::string text = "Files: walking the " + printable(unescaped(fields[2])) +
                               " file system, " + printable(fields[1]) + " files so far";
      console_draw_status(text.c_str());
    }
  } else if (fields[0] == "P" && fields.size() == 8) {
    const int kind = std::atoi(fields[1].c_str());
    // The number is checked before it becomes a place_kind, and the count of places is held to the
    // count of finds, which bounds what the parent stores.
    if (walk->places.size() >= finds || kind < 0 || kind > static_cast<int>(place_kind::unknown))
      return false;
    walk->places.push_back(find_place{static_cast<place_kind>(kind),
                                      std::atoi(fields[2].c_str()), unescaped(fields[5]),
                                      unescaped(fields[7]), fields[3] == "1", unescaped(fields[6]),
                                      std::strtoull(fields[4].c_str(), nullptr, 10)});
  } else if (fields[0] == "O" && fields.size() == 2) {
    if (walk->place_of.size() >= finds) return false;
    walk->place_of.push_back(
        static_cast<std::uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10)));
  } else if (fields[0] == "W" && fields.size() == 2) {
    if (walk->warnings.size() >= kWalkMaxWarnings) return false;
    walk->warnings.push_back(unescaped(fields[1]));
  } else if (fields[0] == "E") {
    walk->complete = true;
  }
  // A line of another form, the dot among them, is accepted and changes nothing; O lines that are
  // lacking show in the final count.
  return true;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status))
    return std::string("it was ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "it ended with status " + std::to_string(WEXITSTATUS(status));
  return "it ended without telling where the finds are";
}

}  // namespace

// Bytes arrive in pieces of any size, so they gather in `pending` and are taken out line by line.
// The `silence` timer starts again with each whole line, `whole` never does. A child killed here
// is not reaped: the caller must still wait for it.
std::string listen_to_walk(int fd, pid_t child, const walk_limits& limits, std::size_t finds,
                           bool status_line, parsed_walk* walk) {
  std::string pending;
  char buffer[65536];
  stall_timer silence;
  stall_timer whole;
  start_stall_timer(&silence, limits.silence_seconds);
  start_stall_timer(&whole, limits.total_seconds);
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1,
                           std::min(milliseconds_until_stalled(silence),
                                    milliseconds_until_stalled(whole)));
    if (ready < 0 && errno == EINTR) continue;
    std::string stopped;
    // Checked before reading, so that a child that never stops talking still meets the total
    // limit.
    if (stalled(silence))
      stopped = "it made no progress for " + std::to_string(limits.silence_seconds) + " seconds";
    else if (stalled(whole))
      stopped = "it took longer than " + std::to_string(limits.total_seconds) + " seconds";
    if (stopped.empty() && ready > 0) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // The end of the pipe is no proof of success: the caller looks at `complete` and the number
      // of O lines.
      if (got <= 0) return "";
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; stopped.empty() && (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        note_progress(&silence);
        if (!take_line(pending.substr(start, end - start), status_line, finds, walk))
          stopped = "it said more than a walk can have to say";
      }
      // Keeps the unfinished line for the next read. As this rest is held to line_bytes, the text
      // never exceeds that plus one read of 65536 bytes.
      pending.erase(0, start);
      if (stopped.empty() && pending.size() > limits.line_bytes)
        stopped = "it wrote a line longer than " + std::to_string(limits.line_bytes) + " bytes";
    }
    if (!stopped.empty()) {
      kill(child, SIGKILL);
      return stopped + " and was ended";
    }
  }
}

report make_find_offsets_report(find_offsets* finds) {
  return report{finds,          ignore_disk,    ignore_plan,  keep_string_find, keep_signature_find,
                ignore_failure, ignore_verdict, ignore_places};
}

void place_finds(const physical_disk& disk, std::uint64_t size, find_offsets* finds,
                 bool status_line, places_found* places) {
  std::vector<std::uint64_t>& offsets = finds->offsets;
  // The order is what pairs the O lines with the offsets, and two finds at one offset count as
  // one: 900, 512, 900 becomes 512, 900.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  if (finds->overflow)
    places->warnings.push_back("more than " + std::to_string(kMaxPlacedFinds) +
                               " finds: only the first are tied to their files");
  if (offsets.empty()) return;
  int channel[2];
  settle_disk(&disk);
  // The child keeps the disk and its end of the channel, nothing else (no
  // report, no dump directory, no terminal).
  std::vector<int> keep;
  descriptors_of_disk(&disk, &keep);
  // Taken before the fork: in the child, getpid would give the child's own number.
  const pid_t parent = getpid();
  if (pipe2(channel, O_CLOEXEC) != 0) {
    places->warnings.push_back(std::string("the file systems cannot be walked: ") +
                               std::strerror(errno));
    return;
  }
  keep.push_back(channel[1]);
  const pid_t child = fork();
  if (child < 0) {
    places->warnings.push_back(std::string("the file systems cannot be walked: ") +
                               std::strerror(errno));
    close(channel[0]);
    close(channel[1]);
    return;
  }
  if (child == 0) {
    // With the reading end closed here, a write fails once the parent is gone instead of waiting
    // for a reader.
    close(channel[0]);
    run_walk(channel[1], disk, size, offsets, parent, keep);
  }
  // The parent's copy must go, or the read would not see the end of the pipe when the child ends.
  close(channel[1]);
  parsed_walk walk;
  const walk_limits limits{kWalkMaxLineBytes, kWalkSilenceSeconds, kWalkTotalSeconds};
  std::string failure =
      listen_to_walk(channel[0], child, limits, offsets.size(), status_line, &walk);
  close(channel[0]);
  if (status_line) console_clear_status();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // An answer counts when E came and each offset has its O line; otherwise its places are dropped
  // and a warning tells why.
  if (failure.empty() && (!walk.complete || walk.place_of.size() != offsets.size()))
    failure = how_it_ended(status);
  if (!failure.empty()) {
    for (const std::string& warning : walk.warnings) failure += " (" + warning + ")";
    places->warnings.push_back("The walk of the file systems failed: " + failure +
                               "; the finds stand as reported, without their files");
    return;
  }
  // Grouped by place, in the order of each place's first find.
  std::vector<std::int64_t> group_of_place(walk.places.size(), -1);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::uint32_t place = walk.place_of[i];
    // A number beyond the places told means no place: such a find is left out of the result.
    if (place >= walk.places.size()) continue;
    if (group_of_place[place] < 0) {
      // Groups are numbered as they first appear: in an empty result, place numbers 2, 0, 2 make
      // place 2 group 0 and place 0 group 1, with 2 and 1 occurrences. A place without a find is
      // not copied.
      group_of_place[place] = static_cast<std::int64_t>(places->places.size());
      places->places.push_back(walk.places[place]);
      places->occurrences.push_back(0);
    }
    places->occurrences[static_cast<std::size_t>(group_of_place[place])] += 1;
    places->offsets.push_back(offsets[i]);
    places->place_of.push_back(static_cast<std::uint32_t>(group_of_place[place]));
  }
  places->warnings.insert(places->warnings.end(), walk.warnings.begin(), walk.warnings.end());
}

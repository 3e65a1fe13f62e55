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
#include "base/identity.h"
#include "disk/file_systems.h"
#include "search/occurrences.h"

namespace {

// The child's address space, at most: the library's caches and what it
// builds of a file system fit well within it.
constexpr rlim_t kWalkMemoryBytes = 1024ull * 1024 * 1024;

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

APIRET child_read(void* context, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  child_channel* channel = static_cast<child_channel*>(context);
  keep_talking(channel);
  return read_disk_bytes(channel->disk, offset, buffer, length);
}

void child_progress(void* context, const char* what, std::uint64_t files) {
  child_channel* channel = static_cast<child_channel*>(context);
  send(channel->fd, "S\t" + std::to_string(files) + "\t" + escaped(what) + "\n");
}

[[noreturn]] void run_walk(int fd, const physical_disk& disk, std::uint64_t size,
                           const std::vector<std::uint64_t>& offsets) {
  // The parent's stop signals are the parent's: here they just end the walk.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer reserves more address space than this for itself.)
  const rlimit memory{kWalkMemoryBytes, kWalkMemoryBytes};
  setrlimit(RLIMIT_AS, &memory);
#endif
  // Root is given up already under sudo; a run as root walks as nobody.
  if (const int error = become_identity(parser_identity(false, 0, 0))) {
    send(fd, "W\t" + escaped(std::string("the walk cannot give up root: ") + std::strerror(error)) +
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
  _exit(0);
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

struct parsed_walk {
  std::vector<find_place> places;
  std::vector<std::uint32_t> place_of;
  std::vector<std::string> warnings;
  bool complete = false;
};

// One line of the child's; progress is shown as it comes.
void take_line(const std::string& line, bool status_line, parsed_walk* walk) {
  const std::vector<std::string> fields = fields_of(line);
  if (fields[0] == "S" && fields.size() == 3) {
    if (status_line) {
      const std::string text = "Files: walking the " + unescaped(fields[2]) + " file system, " +
                               fields[1] + " files so far";
      console_draw_status(text.c_str());
    }
  } else if (fields[0] == "P" && fields.size() == 8) {
    walk->places.push_back(find_place{static_cast<place_kind>(std::atoi(fields[1].c_str())),
                                      std::atoi(fields[2].c_str()), unescaped(fields[5]),
                                      unescaped(fields[7]), fields[3] == "1", unescaped(fields[6]),
                                      std::strtoull(fields[4].c_str(), nullptr, 10)});
  } else if (fields[0] == "O" && fields.size() == 2) {
    walk->place_of.push_back(
        static_cast<std::uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10)));
  } else if (fields[0] == "W" && fields.size() == 2) {
    walk->warnings.push_back(unescaped(fields[1]));
  } else if (fields[0] == "E") {
    walk->complete = true;
  }
}

// Reads what the child says until it closes its end or falls silent.  The
// reason it failed, or "".
std::string listen(int fd, pid_t child, bool status_line, parsed_walk* walk) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, kWalkSilenceSeconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      kill(child, SIGKILL);
      return "it made no progress for " + std::to_string(kWalkSilenceSeconds) +
             " seconds and was ended";
    }
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take_line(pending.substr(start, end - start), status_line, walk);
    pending.erase(0, start);
  }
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

report make_find_offsets_report(find_offsets* finds) {
  return report{finds,          ignore_disk,    ignore_plan,  keep_string_find, keep_signature_find,
                ignore_failure, ignore_verdict, ignore_places};
}

void place_finds(const physical_disk& disk, std::uint64_t size, find_offsets* finds,
                 bool status_line, places_found* places) {
  std::vector<std::uint64_t>& offsets = finds->offsets;
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  if (finds->overflow)
    places->warnings.push_back("more than " + std::to_string(kMaxPlacedFinds) +
                               " finds: only the first are tied to their files");
  if (offsets.empty()) return;
  int channel[2];
  settle_disk(&disk);
  if (pipe2(channel, O_CLOEXEC) != 0) {
    places->warnings.push_back(std::string("the file systems cannot be walked: ") +
                               std::strerror(errno));
    return;
  }
  const pid_t child = fork();
  if (child < 0) {
    places->warnings.push_back(std::string("the file systems cannot be walked: ") +
                               std::strerror(errno));
    close(channel[0]);
    close(channel[1]);
    return;
  }
  if (child == 0) {
    close(channel[0]);
    run_walk(channel[1], disk, size, offsets);
  }
  close(channel[1]);
  parsed_walk walk;
  std::string failure = listen(channel[0], child, status_line, &walk);
  close(channel[0]);
  if (status_line) console_clear_status();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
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
    if (place >= walk.places.size()) continue;
    if (group_of_place[place] < 0) {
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

#include "places/file_walk.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "base/bounded_child.h"
#include "base/console.h"
#include "base/identity.h"
#include "base/printable.h"
#include "disk/file_systems.h"
#include "places/walk_records.h"

namespace {

// The child's address space, at most: the library's caches and what it
// builds of a file system fit well within it.
constexpr std::uint64_t kWalkMemoryBytes = 1024ull * 1024 * 1024;


// The child's side: everything it says goes down `fd` as records.
struct child_channel {
  int fd;
  const physical_disk* disk;
  // When the last alive record went out, or the start of the walk; progress records do not move
  // it.
  std::chrono::steady_clock::time_point last_word;
};

// Says something at least every second, so that the parent knows the walk
// is alive while it reads the disk.
void keep_talking(child_channel* channel) {
  const auto now = std::chrono::steady_clock::now();
  if (now - channel->last_word < std::chrono::seconds(1)) return;
  channel->last_word = now;
  send_to_parent(channel->fd, alive_record());
}

// The library's reads double as the sign of life: as long as it keeps asking for data, alive
// records go out. The word is sent before the read, so one read that blocks longer than the
// silence limit still counts as silence.
APIRET child_read(void* context, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  child_channel* channel = static_cast<child_channel*>(context);
  keep_talking(channel);
  return read_disk_bytes(channel->disk, offset, buffer, length);
}

void child_progress(void* context, const char* what, std::uint64_t files) {
  send_to_parent(static_cast<child_channel*>(context)->fd, progress_record(files, what));
}

[[noreturn]] void run_walk(int fd, const physical_disk& disk, std::uint64_t size,
                           const std::vector<std::uint64_t>& offsets, pid_t parent,
                           const std::vector<int>& keep) {
  // The parent's stop signals are the parent's: here they just end the walk.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, SIG_DFL);
  // Nothing the library prints reaches the examiner's terminal or report.
  if (silence_standard_streams() != 0) _exit(1);
  const std::uint64_t address_space = address_space_cap(kWalkMemoryBytes);
  // Root is given up already under sudo; a run as root walks as nobody.
  const child_bounds bounds{parser_identity(unchanged_identity()), address_space, keep.data(),
                            static_cast<int>(keep.size()), true};
  if (const int error = enter_bounded_child(bounds, parent)) {
    send_to_parent(
        fd, warning_record(std::string("the walk cannot be bounded: ") + std::strerror(error)));
    _exit(1);
  }
  child_channel channel{fd, &disk, std::chrono::steady_clock::now()};
  const disk_bytes bytes{&channel, child_read, size};
  const walk_progress progress{&channel, child_progress};
  placed_offsets result;
  place_offsets(bytes, offsets, progress, &result);
  for (const find_place& place : result.places) send_to_parent(fd, place_record(place));
  std::string block;
  for (std::uint32_t place : result.place_of) {
    block += offset_record(place);
    if (block.size() > 65536) {
      send_to_parent(fd, block);
      block.clear();
    }
  }
  send_to_parent(fd, block);
  for (const disk_area& area : result.areas) send_to_parent(fd, area_record(area));
  for (const std::string& warning : result.warnings) send_to_parent(fd, warning_record(warning));
  send_to_parent(fd, end_record());
  _exit(0);
}

// One line of the child's; progress is shown as it comes.  False when the
// line is not a record, or says more than a walk of these finds can have
// to say.
bool take_line(const std::string& line, bool status_line, std::size_t finds, parsed_walk* walk) {
  walk_record record{};
  if (!read_walk_record(line, &record)) return false;
  switch (record.type) {
    case walk_record::kind::progress:
      if (status_line) {
        const std::string text = "Files: walking the " + printable(record.text) + " file system, " +
                                 std::to_string(record.files) + " files so far";
        console_draw_status(text.c_str());
      }
      return true;
    case walk_record::kind::place:
      if (walk->places.size() >= finds) return false;
      walk->places.push_back(record.place);
      return true;
    case walk_record::kind::offset:
      if (walk->place_of.size() >= finds) return false;
      walk->place_of.push_back(record.index);
      return true;
    case walk_record::kind::area:
      if (walk->areas.size() >= kWalkMaxAreas) return false;
      walk->areas.push_back(record.area);
      return true;
    case walk_record::kind::warning:
      if (walk->warnings.size() >= kWalkMaxWarnings) return false;
      walk->warnings.push_back(record.text);
      return true;
    case walk_record::kind::end:
      walk->complete = true;
      return true;
    case walk_record::kind::alive:
      return true;
  }
  return false;
}

}  // namespace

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
    const int ready = poll(
        &wait, 1, std::min(milliseconds_until_stalled(silence), milliseconds_until_stalled(whole)));
    if (ready < 0 && errno == EINTR) continue;
    std::string stopped;
    if (stalled(silence))
      stopped = "it made no progress for " + std::to_string(limits.silence_seconds) + " seconds";
    else if (stalled(whole))
      stopped = "it took longer than " + std::to_string(limits.total_seconds) + " seconds";
    if (stopped.empty() && ready > 0) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return "";
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end;
           stopped.empty() && (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        note_progress(&silence);
        if (!take_line(pending.substr(start, end - start), status_line, finds, walk))
          stopped = "it said more than a walk can have to say";
      }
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

std::string walk_file_systems(const physical_disk& disk, std::uint64_t size,
                              const std::vector<std::uint64_t>& offsets, bool status_line,
                              parsed_walk* walk) {
  const std::size_t finds = offsets.size();
  int channel[2];
  settle_disk(&disk);
  // The child keeps the disk and its end of the channel, nothing else (no
  // report, no dump directory, no terminal).
  std::vector<int> keep;
  descriptors_of_disk(&disk, &keep);
  const pid_t parent = getpid();
  if (pipe2(channel, O_CLOEXEC) != 0)
    return std::string("the file systems cannot be walked: ") + std::strerror(errno);
  keep.push_back(channel[1]);
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(channel[0]);
    close(channel[1]);
    return std::string("the file systems cannot be walked: ") + std::strerror(error);
  }
  if (child == 0) {
    close(channel[0]);
    run_walk(channel[1], disk, size, offsets, parent, keep);
  }
  close(channel[1]);
  const walk_limits limits{kWalkMaxLineBytes, kWalkSilenceSeconds, kWalkTotalSeconds};
  std::string failure = listen_to_walk(channel[0], child, limits, finds, status_line, walk);
  close(channel[0]);
  if (status_line) console_clear_status();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure.empty() && (!walk->complete || walk->place_of.size() != finds))
    failure = how_child_ended(status, "it ended without telling where the finds are");
  if (failure.empty()) return "";
  for (const std::string& warning : walk->warnings) failure += " (" + warning + ")";
  return "The walk of the file systems failed: " + failure +
         "; the finds stand as reported, without their files";
}

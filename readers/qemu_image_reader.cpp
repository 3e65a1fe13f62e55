#include "readers/qemu_image_reader.h"

#include "base/bounded_child.h"
#include "base/failure_note.h"

#if PLATTERHUNT_HAVE_LIBNBD

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readers/image_chain.h"
#include "readers/image_metadata.h"
#include "readers/image_paths.h"
#include "readers/nbd_library.h"
#include "readers/nbd_relay.h"
#include "readers/vhost_blk.h"

namespace {

// The server's address space: QEMU maps its thread stacks and coroutine
// pools up front (155 MB at rest), and holds little else for a read-only
// export (8 MB resident); decompressing threads take more (a compressed
// qcow2 failed its reads at 256 MB).
constexpr rlim_t kServerAddressSpace = rlim_t{1} << 30;
// Reads go to the server in pieces of this size, all in flight at once.
constexpr std::size_t kServerPieceBytes = 512 << 10;
constexpr int kPollMilliseconds = 500;
// Extent files of one descriptor (a 2 TB disk in 2 GB extents is 1,000).
constexpr std::size_t kMaxExtents = 4096;
// The largest block a server may insist on reading in whole (NBD's limit
// on its minimum block size).
constexpr std::int64_t kMaxServerBlockBytes = 64 << 10;
// A lone image on a machine of more than two cores is served several
// times over, and read ahead in chunks of kReplicaChunkBytes on as many
// threads, each through a server of its own: one server decodes, and
// reads the disk, one piece after another, more slowly than the disk
// gives it.  A server is two processes (qemu-nbd and its data server), so
// there is one for every two cores, two at the least and four at most (a
// 1 GiB qcow2 of random bytes, page cache dropped, 30 pairs: four servers
// 0.82 x the time of two; eight 0.90 x four, with 107 against 59 MB).
constexpr int kMostServersOfALoneImage = 4;

int servers_of_a_lone_image() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores <= 2) return 1;
  return std::clamp(static_cast<int>(cores / 2), 2, kMostServersOfALoneImage);
}
constexpr std::size_t kReplicaChunkBytes = 4 << 20;

process_identity server_identity = unchanged_identity();
const nbd_library* libnbd = nullptr;  // loaded at the first open
bool server_identity_set = false;

// One image file served by one qemu-nbd.
struct image_server {
  pid_t pid = -1;
  nbd_handle* nbd = nullptr;
  nbd_relay* relay = nullptr;
  int message_fd = -1;     // the server's stderr
  int descriptor_fd = -1;  // a VMDK descriptor as it is given the server
  std::string path;        // for messages
  std::uint64_t size = 0;
  // Reads and questions about what it holds must start and end on multiples
  // of this (a VHDX's logical sectors); 1 when any byte will do.
  std::uint32_t minimum_block = 1;
  bool knows_depth = false;
  bool wants_depth = false;
  bool connecting = false;  // launched: its connection begun
  bool stalled = false;  // ended for making no progress; every later read fails so
  // Connections made to the server before it started, each taken in turn
  // when the server drops the one in use (QEMU ends a connection whose
  // read fails, and a damaged image fails only where it is damaged).
  std::vector<int> spare_connections;
  // The data path, when it could be had: a second QEMU process (the
  // storage daemon) serving the same image over vhost-user, which writes
  // what it reads into memory shared with this process.  Everything else
  // (the size, what reads as zeros, what a layer holds, and every read
  // that fails there) goes over the NBD connection above.
  pid_t data_pid = -1;
  int data_client = -1;  // its socket, until the connection is set up
  nbd_relay* data_relay = nullptr;
  int data_message_fd = -1;
  vhost_blk* vhost = nullptr;
};

struct layer;

// One layer of a chain: an image served, or a raw file read as it is.
// What it does not hold comes from `lower`.
struct layer {
  std::uint64_t size = 0;
  const char* driver = "raw";  // QEMU's name of its format
  const char* name = "raw";    // for people
  image_server* server = nullptr;
  // More servers of the same files (a lone image's), each reading its own
  // chunks beside `server`.
  std::vector<image_server*> replicas;
  int raw_fd = -1;
  layer* lower = nullptr;
};

struct qemu_image {
  std::vector<std::string> chain;  // files the disk table names for the chain
  std::string notes;               // how names the images give were taken
  std::mutex mutex;
  std::vector<std::unique_ptr<image_server>> servers;
  std::vector<std::unique_ptr<layer>> layers;  // the image's own first
  std::vector<int> fds;                        // every file opened
  // With replicas: one lock per server of the first layer (its own, then
  // the replicas'), each read taking a free one, in place of `mutex`.
  std::vector<std::unique_ptr<std::mutex>> server_locks;
};

// The QEMU program `name` to run: as root, only one of the system's own
// places (a PATH that root inherited from a user is not root's to trust);
// otherwise the first on the PATH.
std::string qemu_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = "/usr/bin:/usr/sbin:/bin:/sbin";
  if (geteuid() != 0 && path != nullptr && *path != '\0') dirs = std::string(path) + ":" + dirs;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// One line of the server's, without its name and without the names it
// gives its inputs (the json: names this program made up for them).
std::string plain_line(std::string line) {
  for (const char* prefix : {"qemu-nbd: ", "Failed to blk_new_open "})
    if (line.rfind(prefix, 0) == 0) line.erase(0, std::strlen(prefix));
  for (std::size_t at; (at = line.find("'json:")) != std::string::npos;) {
    const std::size_t end = line.find("': ", at);
    if (end == std::string::npos) break;
    std::size_t from = at;
    const std::string opener = "Could not open ";
    if (from >= opener.size() && line.compare(from - opener.size(), opener.size(), opener) == 0)
      from -= opener.size();
    line.erase(from, end + 3 - from);
  }
  return line;
}

// What the server said on its stderr, its lines joined.
std::string server_words(const image_server& server) {
  if (server.message_fd < 0) return "";
  char text[4096];
  const ssize_t got = pread(server.message_fd, text, sizeof text - 1, 0);
  if (got <= 0) return "";
  const std::string all(text, static_cast<std::size_t>(got));
  std::string words;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = plain_line(all.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line == "\r") continue;
    if (!words.empty()) words += "; ";
    words += line;
  }
  return words;
}

// Ends the server process `*pid`: it is told to end, and a hung one is
// made to.
void end_process(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50 && waitpid(*pid, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(*pid, &status, WNOHANG) == 0) {
    kill(*pid, SIGKILL);
    waitpid(*pid, &status, 0);
  }
  *pid = -1;
}

// Ends the data path; reads go over the NBD connection from then on.
void end_data_server(image_server* server) {
  close_vhost_blk(server->vhost);
  server->vhost = nullptr;
  if (server->data_client >= 0) close(server->data_client);
  server->data_client = -1;
  end_process(&server->data_pid);
  stop_nbd_relay(server->data_relay);
  server->data_relay = nullptr;
  if (server->data_message_fd >= 0) close(server->data_message_fd);
  server->data_message_fd = -1;
}

void end_server(image_server* server) {
  end_data_server(server);
  if (server->nbd != nullptr) {
    libnbd->close(server->nbd);
    server->nbd = nullptr;
  }
  for (int fd : server->spare_connections) close(fd);
  server->spare_connections.clear();
  // The server waits for further connections.
  end_process(&server->pid);
  stop_nbd_relay(server->relay);
  server->relay = nullptr;
  for (int* fd : {&server->message_fd, &server->descriptor_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// The server's end of the connection: a listening socket to which this
// process is already connected, whose name is gone before the server
// starts.  (qemu-nbd takes only a listening socket.)  The name exists for
// the moment between bind and unlink, in a new directory only this
// process's user may enter; afterwards nothing can connect to the socket,
// and the server accepts only the connection made before it ran.
struct server_sockets {
  int listening = -1;
  int client = -1;
  std::vector<int> spares;  // more connections, for after the first is dropped
};

// Connections kept for the server to take after one it dropped.
constexpr int kSpareConnections = 4;

bool connect_server_sockets(server_sockets* sockets, int spares, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  char dir[64];
  // As root, a directory the user's environment names is not trusted.
  std::snprintf(dir, sizeof dir, "%s/platterhunt-XXXXXX",
                geteuid() != 0 && tmp != nullptr && *tmp == '/' && std::strlen(tmp) < 30 ? tmp
                                                                                        : "/tmp");
  if (mkdtemp(dir) == nullptr) {
    *error = std::string("no private directory for the image server: ") + std::strerror(errno);
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/socket", dir);
  sockets->listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockets->client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool made =
      sockets->listening >= 0 && sockets->client >= 0 &&
      bind(sockets->listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(sockets->listening, 1 + spares) == 0 &&
      connect(sockets->client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (int i = 0; made && i < spares; ++i) {
    const int spare = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    made = spare >= 0 &&
           connect(spare, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (spare >= 0) sockets->spares.push_back(spare);
  }
  const int saved = errno;
  unlink(address.sun_path);
  rmdir(dir);
  if (!made) {
    *error = std::string("no socket for the image server: ") + std::strerror(saved);
    for (int* fd : {&sockets->listening, &sockets->client}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    for (int fd : sockets->spares) close(fd);
    sockets->spares.clear();
    return false;
  }
  return true;
}

// Writes `value` in decimal into `out` (at least 24 bytes); safe after fork.
void put_decimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// In the child, between fork and exec: only calls that are safe there.
// The listening socket becomes fd 3, the relayed image or descriptor 4,
// a descriptor's extent files 5, 6, ...
[[noreturn]] void exec_server(const std::vector<char*>& argv, int listen_fd, int relay_fd,
                              const std::vector<int>& extent_fds, int message_fd, pid_t parent) {
  const int first_free = 5 + static_cast<int>(extent_fds.size());
  // Out of the way of 0, 1, 2, ... first, then into place.
  const int null_fd = open("/dev/null", O_RDWR);
  const int listen_high = fcntl(listen_fd, F_DUPFD, first_free);
  const int relay_high = fcntl(relay_fd, F_DUPFD, first_free);
  const int message_high = fcntl(message_fd, F_DUPFD, first_free);
  if (null_fd < 0 || listen_high < 0 || relay_high < 0 || message_high < 0) _exit(127);
  int extent_high[kMaxExtents];
  for (std::size_t i = 0; i < extent_fds.size(); ++i) {
    extent_high[i] = fcntl(extent_fds[i], F_DUPFD, first_free);
    if (extent_high[i] < 0) _exit(127);
  }
  if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(message_high, 2) < 0 ||
      dup2(listen_high, 3) != 3 || dup2(relay_high, 4) != 4)
    _exit(127);
  for (std::size_t i = 0; i < extent_fds.size(); ++i)
    if (dup2(extent_high[i], 5 + static_cast<int>(i)) < 0) _exit(127);
  int keep[kMaxExtents + 2];
  for (int fd = 3; fd < first_free; ++fd) keep[fd - 3] = fd;
  const child_bounds bounds{server_identity, kServerAddressSpace, keep, first_free - 3, false};
  if (enter_bounded_child(bounds, parent) != 0) _exit(126);
  char listen_pid[48] = "LISTEN_PID=";
  put_decimal(listen_pid + std::strlen(listen_pid), static_cast<long>(getpid()));
  char listen_fds[] = "LISTEN_FDS=1";
  char* environment[] = {listen_pid, listen_fds, nullptr};
  execve(argv[0], argv.data(), environment);
  _exit(127);
}

// Starts the server program and its arguments `words` with the descriptors
// exec_server puts in place, and closes this process's copies of the
// listening socket and the relay's end; the server's pid, or -1.
pid_t fork_server(std::vector<std::string> words, int listening, int peer,
                  const std::vector<int>& extent_fds, int message_fd) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) exec_server(argv, listening, peer, extent_fds, message_fd, parent);
  close(listening);
  close(peer);
  return pid;
}

// The json: name that has QEMU read `driver` from the relay on fd 4, with
// no backing file, whatever the driver (qcow, qcow2, VMDK and others would
// otherwise open one by the name the image gives): the layers below are
// this program's to put together.
std::string server_image_name(const char* driver) {
  std::string name = std::string("json:{\"driver\":\"") + driver + "\"";
  // A VHD's size is the one its footer says, not one from its geometry.
  if (std::strcmp(driver, "vpc") == 0) name += ",\"force_size_calc\":\"current_size\"";
  name += ",\"file\":{\"driver\":\"nbd\",\"server\":{\"type\":\"fd\",\"str\":\"4\"}}";
  return name + ",\"backing\":null}";
}

// A VMDK descriptor as the server is given it: each extent ("/extent-N")
// as the file this process opened and handed it, fd 5 + N.
std::string descriptor_for_server(const std::string& descriptor) {
  std::string text = descriptor;
  for (std::size_t i = 0;; ++i) {
    const std::string name = "\"/extent-" + std::to_string(i) + "\"";
    const std::size_t at = text.find(name);
    if (at == std::string::npos) break;
    text.replace(at, name.size(), "\"/proc/self/fd/" + std::to_string(5 + i) + "\"");
  }
  return text;
}

using clock_type = std::chrono::steady_clock;

// Completion is polled for (libnbd's own macro for this is C only).
const nbd_completion_callback kNoCompletion{};

// Polls the server until `done` says so; false when the connection dies or
// nothing moves for kImageServerStallSeconds (the server is then ended and
// marked stalled).
template <typename Done>
bool wait_for(image_server* server, Done done) {
  auto last_progress = clock_type::now();
  int last_pending = -1;
  for (;;) {
    const int pending = done();
    if (pending == 0) return true;
    if (pending < 0) return false;
    if (pending != last_pending) last_progress = clock_type::now();
    last_pending = pending;
    if (libnbd->aio_is_dead(server->nbd) || libnbd->aio_is_closed(server->nbd)) return false;
    if (libnbd->poll(server->nbd, kPollMilliseconds) < 0) return false;
    if (clock_type::now() - last_progress > std::chrono::seconds(kImageServerStallSeconds)) {
      server->stalled = true;
      if (server->pid > 0) kill(server->pid, SIGKILL);
      return false;
    }
  }
}

APIRET server_failure(image_server* server, const char* what) {
  std::string words = server_words(*server);
  if (words.empty() && libnbd->get_error() != nullptr) words = libnbd->get_error();
  // The one file the server opens itself: a split VMDK's extent, by the
  // descriptor that names it as the file this process handed over.
  if (words.find("/proc/self/fd/") != std::string::npos &&
      words.find("Permission denied") != std::string::npos) {
    note_failure(
        "%s: QEMU opens the extents of a split VMDK itself, and the user it runs as "
        "(uid %u) may not read them: make them readable to that user, or make the "
        "image one file (qemu-img convert -O vmdk)",
        server->path.c_str(),
        static_cast<unsigned>(server_identity.switch_needed ? server_identity.uid : geteuid()));
    return ERROR_ACCESS_DENIED;
  }
  note_failure("%s: QEMU cannot %s it%s%s", server->path.c_str(), what, words.empty() ? "" : ": ",
               words.c_str());
  return ERROR_INVALID_DATA;
}

// What one server reads: an image file, or a VMDK descriptor (its text)
// and its extent files.
struct served_files {
  int fd;
  std::uint64_t size;
  const std::string* descriptor;
  std::vector<int> extent_fds;
  std::vector<std::uint64_t> extent_sizes;
};

// Relays the image (or the descriptor) to a server over a socket pair.
APIRET relay_files(const served_files& files, image_server* server, nbd_relay** relay,
                   int* peer) {
  int fd = files.fd;
  std::uint64_t size = files.size;
  if (files.descriptor != nullptr && server->descriptor_fd >= 0) {
    fd = server->descriptor_fd;
    size = static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END));
  } else if (files.descriptor != nullptr) {
    const std::string text = descriptor_for_server(*files.descriptor);
    server->descriptor_fd = memfd_create("descriptor", MFD_CLOEXEC);
    if (server->descriptor_fd < 0 || write(server->descriptor_fd, text.data(), text.size()) !=
                                         static_cast<ssize_t>(text.size())) {
      note_failure("%s: no room for its descriptor", server->path.c_str());
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    fd = server->descriptor_fd;
    size = text.size();
  }
  std::string error;
  std::vector<int> peers;
  *relay = start_nbd_relay({fd}, {size}, &peers, &error);
  if (*relay == nullptr) {
    note_failure("%s: %s", server->path.c_str(), error.c_str());
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *peer = peers[0];
  return NO_ERROR;
}

// The storage daemon's node of the image: the server's json: name as
// options, read-only.
std::string data_server_node(const char* driver) {
  std::string name = server_image_name(driver);
  // Its options are checked strictly: "backing" only for the formats that
  // have one.
  const bool has_backing = std::strcmp(driver, "qcow") == 0 || std::strcmp(driver, "qcow2") == 0 ||
                           std::strcmp(driver, "qed") == 0 || std::strcmp(driver, "vmdk") == 0;
  const std::string no_backing = ",\"backing\":null";
  if (!has_backing && name.find(no_backing) != std::string::npos)
    name.erase(name.find(no_backing), no_backing.size());
  // Nor is a VHD's size from its footer an option there: the daemon may see
  // a smaller disk, and a read past its end is one it cannot serve, read
  // over NBD instead.
  const std::string footer_size = ",\"force_size_calc\":\"current_size\"";
  if (name.find(footer_size) != std::string::npos)
    name.erase(name.find(footer_size), footer_size.size());
  return "{\"node-name\":\"image\",\"read-only\":true," + name.substr(std::strlen("json:{"));
}

// Starts the data path of a server: the storage daemon, reading the image
// through a relay of its own as qemu-nbd does, exporting it over
// vhost-user; connect_data_server then sets it up.  Where it cannot be had
// (no storage daemon installed, one that does not answer) every read goes
// over NBD, as it would without it.
void launch_data_server(const served_files& files, const char* driver, image_server* server) {
  const std::string program = qemu_program("qemu-storage-daemon");
  if (program.empty()) return;
  int peer = -1;
  if (relay_files(files, server, &server->data_relay, &peer) != NO_ERROR) {
    clear_failure_note();
    return;
  }
  std::string error;
  server_sockets sockets;
  server->data_message_fd = memfd_create("image-data-server-messages", MFD_CLOEXEC);
  if (!connect_server_sockets(&sockets, 0, &error) || server->data_message_fd < 0) {
    for (int fd : {sockets.listening, sockets.client, peer})
      if (fd >= 0) close(fd);
    end_data_server(server);
    return;
  }
  server->data_pid = fork_server(
      {program, "--blockdev", data_server_node(driver), "--export",
       "type=vhost-user-blk,id=data,node-name=image,addr.type=fd,addr.str=3,writable=off"},
      sockets.listening, peer, files.extent_fds, server->data_message_fd);
  server->data_client = sockets.client;
  if (server->data_pid < 0) end_data_server(server);
}

// Sets up the vhost-user connection of a launched data server.
void connect_data_server(image_server* server) {
  if (server->data_client < 0) return;
  std::string error;
  server->vhost = connect_vhost_blk(server->data_client, kImageServerStallSeconds, &error);
  server->data_client = -1;  // the connection's, closed with it
  if (server->vhost == nullptr) end_data_server(server);
}

// Starts one qemu-nbd serving `files` (and its data server) and begins to
// connect to it; finish_server waits until it answers.  Servers launched
// one after the other open the image at the same time.
APIRET launch_server(const served_files& files, const char* driver, bool want_depth,
                     image_server* server) {
  const std::string program = qemu_program("qemu-nbd");
  if (program.empty()) {
    note_failure("%s: reading this format needs qemu-nbd (Debian package qemu-utils)",
                 server->path.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  int peer = -1;
  APIRET rc = relay_files(files, server, &server->relay, &peer);
  if (rc != NO_ERROR) return rc;
  std::string error;
  server_sockets sockets;
  const bool have_sockets = connect_server_sockets(&sockets, kSpareConnections, &error);
  server->message_fd = memfd_create("image-server-messages", MFD_CLOEXEC);
  if (!have_sockets || server->message_fd < 0) {
    note_failure("%s: %s", server->path.c_str(),
                 !have_sockets ? error.c_str() : "no file for the image server's messages");
    for (int fd : {sockets.listening, sockets.client, peer})
      if (fd >= 0) close(fd);
    for (int fd : sockets.spares) close(fd);
    return ERROR_OPEN_FAILED;
  }
  // One client at a time, and the next (a spare connection) when one ends.
  std::vector<std::string> words = {program, "--read-only", "--shared=1", "--persistent"};
  if (want_depth) words.push_back("--allocation-depth");
  words.push_back(server_image_name(driver));
  server->pid =
      fork_server(std::move(words), sockets.listening, peer, files.extent_fds, server->message_fd);
  server->spare_connections = std::move(sockets.spares);
  server->wants_depth = want_depth;
  if (server->pid < 0) {
    note_failure("%s: the image server cannot be started: %s", server->path.c_str(),
                 std::strerror(errno));
    close(sockets.client);
    return ERROR_OPEN_FAILED;
  }
  // The data server starts while this one opens the image.
  launch_data_server(files, driver, server);
  server->nbd = libnbd->create();
  if (server->nbd == nullptr) {
    close(sockets.client);
    return server_failure(server, "serve");
  }
  // What reads as zeros is not sent at all; in a chain, what a layer does
  // not hold is read from the layer below.
  libnbd->add_meta_context(server->nbd, "base:allocation");
  if (want_depth) libnbd->add_meta_context(server->nbd, "qemu:allocation-depth");
  // (The handle owns the client socket from here on.)
  server->connecting = libnbd->aio_connect_socket(server->nbd, sockets.client) == 0;
  return NO_ERROR;
}

// Waits until a launched server answers, and takes what it tells of the
// image.
APIRET finish_server(image_server* server) {
  const bool connected =
      server->connecting &&
      wait_for(server, [server]() { return libnbd->aio_is_ready(server->nbd) ? 0 : 1; });
  if (!connected) {
    if (server->stalled) {
      note_failure("%s: QEMU did not open it within %d seconds", server->path.c_str(),
                   kImageServerStallSeconds);
      return ERROR_INVALID_DATA;
    }
    // A server that refuses the image ends; wait for its words.
    int status = 0;
    waitpid(server->pid, &status, 0);
    server->pid = -1;
    return server_failure(server, "open");
  }
  const int64_t size = libnbd->get_size(server->nbd);
  if (size < 0) return server_failure(server, "size");
  server->size = static_cast<std::uint64_t>(size);
  const int64_t minimum = libnbd->get_block_size(server->nbd, LIBNBD_SIZE_MINIMUM);
  if (minimum > kMaxServerBlockBytes || (minimum > 0 && (minimum & (minimum - 1)) != 0)) {
    note_failure("%s: the image server reads only in blocks of %lld bytes", server->path.c_str(),
                 static_cast<long long>(minimum));
    return ERROR_NOT_SUPPORTED;
  }
  if (minimum > 0) server->minimum_block = static_cast<std::uint32_t>(minimum);
  server->knows_depth =
      server->wants_depth && libnbd->can_meta_context(server->nbd, "qemu:allocation-depth") == 1;
  if (libnbd->can_meta_context(server->nbd, "base:allocation") != 1) {
    note_failure("%s: the image server does not tell what reads as zeros", server->path.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  if (server->wants_depth && !server->knows_depth) {
    note_failure("%s: this qemu-nbd cannot tell what a layer holds (--allocation-depth)",
                 server->path.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  connect_data_server(server);
  return NO_ERROR;
}


APIRET read_layer(const layer* at, std::uint64_t offset, unsigned char* buffer, std::size_t length);

// Takes the next spare connection after the server dropped the one in use;
// false when there is none left or it does not become ready.
bool take_spare_connection(image_server* server) {
  if (server->stalled || server->spare_connections.empty()) return false;
  libnbd->close(server->nbd);
  const int fd = server->spare_connections.front();
  server->spare_connections.erase(server->spare_connections.begin());
  server->nbd = libnbd->create();
  if (server->nbd == nullptr) {
    close(fd);
    return false;
  }
  libnbd->add_meta_context(server->nbd, "base:allocation");
  if (server->wants_depth) libnbd->add_meta_context(server->nbd, "qemu:allocation-depth");
  // (The handle owns the socket from here on.)
  if (libnbd->aio_connect_socket(server->nbd, fd) != 0 ||
      !wait_for(server, [server]() { return libnbd->aio_is_ready(server->nbd) ? 0 : 1; }))
    return false;
  return libnbd->can_meta_context(server->nbd, "base:allocation") == 1 &&
         (!server->knows_depth ||
          libnbd->can_meta_context(server->nbd, "qemu:allocation-depth") == 1);
}

APIRET failed_read(image_server* server) {
  if (server->stalled) {
    note_failure("%s: the image server made no progress for %d seconds", server->path.c_str(),
                 kImageServerStallSeconds);
    return ERROR_READ_FAULT;
  }
  server_failure(server, "read");
  // QEMU drops the connection of a read it could not serve; the next read,
  // of another place, goes over a new one.
  if (libnbd->aio_is_dead(server->nbd) || libnbd->aio_is_closed(server->nbd))
    take_spare_connection(server);
  return ERROR_INVALID_DATA;
}

// Waits for every command of `cookies` to complete; the return code of the
// first failure otherwise.
APIRET wait_for_commands(image_server* server, std::vector<int64_t> cookies) {
  bool failed = false;
  const bool finished = wait_for(server, [server, &cookies, &failed]() {
    int pending = 0;
    for (int64_t& cookie : cookies) {
      if (cookie < 0) continue;
      const int state = libnbd->aio_command_completed(server->nbd, cookie);
      if (state == 0) {
        ++pending;
      } else {
        failed |= state < 0;
        cookie = -1;
      }
    }
    return failed ? -1 : pending;
  });
  return finished && !failed ? NO_ERROR : failed_read(server);
}

using stretch = std::pair<std::uint64_t, std::uint64_t>;  // start, length

// Reads `stretches` of one served image (within [offset, offset + length)
// into `buffer`, which holds that range), in pieces all in flight together.
APIRET read_over_nbd(image_server* server, std::uint64_t offset, unsigned char* buffer,
                     const std::vector<stretch>& stretches) {
  if (server->nbd == nullptr) return ERROR_READ_FAULT;
  std::vector<int64_t> cookies;
  for (const stretch& part : stretches) {
    for (std::uint64_t done = 0; done < part.second; done += kServerPieceBytes) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(kServerPieceBytes, part.second - done));
      const std::uint64_t at = part.first + done;
      const int64_t cookie =
          libnbd->aio_pread(server->nbd, buffer + (at - offset), piece, at, kNoCompletion, 0);
      if (cookie < 0) return failed_read(server);
      cookies.push_back(cookie);
    }
  }
  return wait_for_commands(server, std::move(cookies));
}

// Reads `stretches` as read_over_nbd does, over the data path where it can:
// what the data path could not read (a damaged place, a stretch not in
// whole sectors, a data server that ended or stalled) is read over NBD,
// which fails it as it always has.
APIRET read_served(image_server* server, std::uint64_t offset, unsigned char* buffer,
                   const std::vector<stretch>& stretches) {
  if (server->vhost == nullptr) return read_over_nbd(server, offset, buffer, stretches);
  std::vector<vhost_range> ranges;
  std::vector<stretch> left;
  for (const stretch& part : stretches) {
    if (part.first % kVhostSectorBytes == 0 && part.second % kVhostSectorBytes == 0)
      ranges.push_back(vhost_range{part.first, buffer + (part.first - offset),
                                   static_cast<std::size_t>(part.second), vhost_read::ok});
    else
      left.push_back(part);
  }
  read_vhost_blk(server->vhost, ranges.data(), ranges.size(), kImageServerStallSeconds);
  bool broken = false;
  for (const vhost_range& range : ranges) {
    if (range.result != vhost_read::ok) left.emplace_back(range.offset, range.length);
    broken |= range.result == vhost_read::broken;
  }
  if (broken) end_data_server(server);
  return left.empty() ? NO_ERROR : read_over_nbd(server, offset, buffer, left);
}

// What a served image says of [offset, offset + length): the stretches
// that read as zeros (which need not be read), and, in a layer of a chain,
// those it does not hold itself (allocation depth 0), which the layer
// below gives.
struct stretch_map {
  std::vector<stretch> zeros;
  std::vector<stretch> not_held;
};

// Appends the parts of `found` that lie in [from, to).
void keep_within(const std::vector<stretch>& found, std::uint64_t from, std::uint64_t to,
                 std::vector<stretch>* out) {
  for (const stretch& part : found) {
    const std::uint64_t start = std::max(part.first, from);
    const std::uint64_t end = std::min(part.first + part.second, to);
    if (start < end) out->emplace_back(start, end - start);
  }
}

APIRET map_stretches(image_server* server, std::uint64_t offset, std::size_t length,
                     stretch_map* map) {
  constexpr std::uint32_t kStateZero = 2;  // base:allocation: reads as zeros
  struct round {
    bool want_depth;
    std::uint64_t zeros_end = 0, depth_end = 0;
    std::vector<stretch> zeros, not_held;
  };
  std::uint64_t at = offset;
  const std::uint64_t end = offset + length;
  while (at < end) {
    round found{server->knows_depth, at, at, {}, {}};

    nbd_extent_callback extents = {
        [](void* data, const char* context, uint64_t start, uint32_t* entries, size_t count, int*) {
          round* r = static_cast<round*>(data);
          const bool depth = std::strcmp(context, "qemu:allocation-depth") == 0;
          if (!depth && std::strcmp(context, "base:allocation") != 0) return 0;
          std::uint64_t position = start;
          for (size_t i = 0; i + 1 < count; i += 2) {
            if (depth && entries[i + 1] == 0) r->not_held.emplace_back(position, entries[i]);
            if (!depth && (entries[i + 1] & kStateZero))
              r->zeros.emplace_back(position, entries[i]);
            position += entries[i];
          }
          (depth ? r->depth_end : r->zeros_end) = position;
          return 0;
        },
        &found, nullptr};
    const std::uint64_t ask = std::min<std::uint64_t>(end - at, std::uint64_t{1} << 30);
    const int64_t cookie =
        libnbd->aio_block_status(server->nbd, ask, at, extents, kNoCompletion, 0);
    if (cookie < 0) return failed_read(server);
    const APIRET rc = wait_for_commands(server, {cookie});
    if (rc != NO_ERROR) return rc;
    // What both contexts described; the rest is asked again.
    std::uint64_t next = std::min(end, found.zeros_end);
    if (found.want_depth) next = std::min(next, found.depth_end);
    if (next <= at) return server_failure(server, "tell what it holds in");
    keep_within(found.zeros, at, next, &map->zeros);
    keep_within(found.not_held, at, next, &map->not_held);
    at = next;
  }
  return NO_ERROR;
}

// Reads from a lower layer; zeros beyond its end (a backing file smaller
// than its overlay) or where there is none.
APIRET read_below(const layer* lower, std::uint64_t offset, unsigned char* buffer,
                  std::size_t length) {
  std::size_t have = 0;
  if (lower != nullptr && offset < lower->size)
    have = static_cast<std::size_t>(std::min<std::uint64_t>(length, lower->size - offset));
  std::memset(buffer + have, 0, length - have);
  return have > 0 ? read_layer(lower, offset, buffer, have) : NO_ERROR;
}

// A served layer: what reads as zeros is set here, the rest read from the
// server, and what the layer does not hold taken from the layer below.
// A served layer read through `server` (its own, or one of its replicas).
APIRET read_layer_through(const layer* at, image_server* server, std::uint64_t offset,
                          unsigned char* buffer, std::size_t length) {
  stretch_map map;
  APIRET rc = map_stretches(server, offset, length, &map);
  if (rc != NO_ERROR) return rc;
  std::vector<stretch> data;
  std::uint64_t from = offset;
  for (const stretch& zero : map.zeros) {
    if (zero.first > from) data.emplace_back(from, zero.first - from);
    std::memset(buffer + (zero.first - offset), 0, static_cast<std::size_t>(zero.second));
    from = zero.first + zero.second;
  }
  if (from < offset + length) data.emplace_back(from, offset + length - from);
  rc = read_served(server, offset, buffer, data);
  if (at->lower == nullptr) return rc;
  for (std::size_t i = 0; rc == NO_ERROR && i < map.not_held.size(); ++i) {
    const stretch& hole = map.not_held[i];
    rc = read_below(at->lower, hole.first, buffer + (hole.first - offset),
                    static_cast<std::size_t>(hole.second));
  }
  return rc;
}

APIRET read_layer(const layer* at, std::uint64_t offset, unsigned char* buffer,
                  std::size_t length) {
  if (at->server == nullptr) return pread_exactly(at->raw_fd, offset, buffer, length);
  return read_layer_through(at, at->server, offset, buffer, length);
}



APIRET read_qemu_image(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                       std::size_t length) {
  qemu_image* image = static_cast<qemu_image*>(reader->state);
  // Through whichever server is free (the first, when none is).
  if (!image->server_locks.empty()) {
    const layer* top = image->layers.front().get();
    std::size_t chosen = 0;
    for (; chosen < image->server_locks.size(); ++chosen)
      if (image->server_locks[chosen]->try_lock()) break;
    if (chosen == image->server_locks.size()) {
      chosen = 0;
      image->server_locks[0]->lock();
    }
    image_server* server = chosen == 0 ? top->server : top->replicas[chosen - 1];
    const APIRET rc = read_layer_through(top, server, offset, buffer, length);
    image->server_locks[chosen]->unlock();
    return rc;
  }
  std::lock_guard<std::mutex> lock(image->mutex);
  return read_layer(image->layers.front().get(), offset, buffer, length);
}

bool read_fd(const void* context, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  return pread_exactly(*static_cast<const int*>(context), offset, buffer, length) == NO_ERROR;
}

void close_image(qemu_image* image) {
  for (auto& server : image->servers) end_server(server.get());
  for (int fd : image->fds) close(fd);
  delete image;
}

// Ends every server of the image and closes its files.
void close_qemu_image_reader(disk_reader* reader) {
  close_image(static_cast<qemu_image*>(reader->state));
  reader->state = nullptr;
}

// What this program opens: the file, if it is a regular one.
APIRET open_file(qemu_image* image, const std::string& path, const char* role, int* fd,
                 std::uint64_t* size) {
  const APIRET rc = open_image_file(path, role, fd, size);
  if (rc == NO_ERROR) image->fds.push_back(*fd);
  return rc;
}

APIRET refuse(const std::string& path, metadata_verdict verdict, const std::string& why) {
  if (verdict == metadata_verdict::unsupported) {
    note_failure("%s %s, which is not supported", path.c_str(), why.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  note_failure("%s: the image is damaged: %s", path.c_str(), why.c_str());
  return ERROR_INVALID_DATA;
}

image_server* new_server(qemu_image* image, const std::string& path) {
  image->servers.push_back(std::make_unique<image_server>());
  image_server* server = image->servers.back().get();
  server->path = path;
  return server;
}

// How QEMU serves a file of `format`, by what begins it.
const served_variant& variant_of(image_format format, int fd) {
  unsigned char head[8] = {};
  const APIRET rc = pread_exactly(fd, 0, head, sizeof head);
  return served_variant_of(format, head, rc == NO_ERROR ? sizeof head : 0);
}

APIRET open_layer(qemu_image* image, const std::string& path, int fd, std::uint64_t size,
                  image_format format, int depth, layer** out);

// A file an image names (image_paths.h), kept open with the image.
APIRET open_named(qemu_image* image, const std::string& named_by, const std::string& name,
                  const named_role& role, named_file* file) {
  const APIRET rc = open_named_file(named_by, name, image->chain, role, file);
  if (rc != NO_ERROR) return rc;
  image->fds.push_back(file->fd);
  if (!file->note.empty()) image->notes += (image->notes.empty() ? "" : "; ") + file->note;
  return NO_ERROR;
}

// The layer a file names for what it does not hold, opened as its format
// shows.
APIRET open_lower(qemu_image* image, const std::string& named_by, const std::string& name,
                  const std::string& format_name, int depth, layer** out) {
  if (depth + 1 >= kMaxImageChain) {
    note_failure("%s: a chain of more than %d backing or parent files", named_by.c_str(),
                 kMaxImageChain);
    return ERROR_INVALID_DATA;
  }
  named_file lower{};
  APIRET rc = open_named(image, named_by, name, {"a file it builds on", "which it builds on"},
                         &lower);
  if (rc != NO_ERROR) return rc;
  const std::string& path = lower.path;
  const int fd = lower.fd;
  const std::uint64_t size = lower.size;
  const image_format found = detect_image_format_of(path, fd, size);
  // The format the image names for it, else the one its content shows.
  image_format format = found == image_format::split_raw ? image_format::raw : found;
  if (!format_name.empty()) {
    image_format named = image_format::raw;
    if (!image_format_from_driver(format_name, &named)) {
      note_failure("%s builds on %s as a %s image, which is not supported", named_by.c_str(),
                   path.c_str(), format_name.c_str());
      return ERROR_NOT_SUPPORTED;
    }
    if (named != image_format::raw && named != format) {
      note_failure("%s: the image is damaged: it builds on %s as a %s image, which it is not",
                   named_by.c_str(), path.c_str(), format_name.c_str());
      return ERROR_INVALID_DATA;
    }
    format = named;
  }
  if (format != image_format::raw && format_info(format).reader != format_reader::qemu) {
    note_failure("%s builds on %s, an %s image, which is not supported", named_by.c_str(),
                 path.c_str(), image_format_name(format));
    return ERROR_NOT_SUPPORTED;
  }
  return open_layer(image, path, fd, size, format, depth + 1, out);
}

// A descriptor file's extents, opened here for the server.
APIRET open_extents(qemu_image* image, const std::string& path, const vmdk_facts& facts,
                    served_files* files) {
  if (facts.extents.size() > kMaxExtents) {
    note_failure("%s: a descriptor of %zu extents, more than %zu", path.c_str(),
                 facts.extents.size(), kMaxExtents);
    return ERROR_NOT_SUPPORTED;
  }
  for (const vmdk_extent& extent : facts.extents) {
    named_file file{};
    const APIRET rc =
        open_named(image, path, extent.file, {"an extent", "an extent it names"}, &file);
    if (rc != NO_ERROR) return rc;
    if (extent.type == vmdk_extent::kind::sparse) {
      const metadata_source source{file.size, read_fd, &file.fd};
      std::string why;
      const metadata_verdict verdict = check_sparse_extent(source, &why);
      if (verdict != metadata_verdict::readable) return refuse(path, verdict, why);
    }
    files->extent_fds.push_back(file.fd);
    files->extent_sizes.push_back(file.size);
  }
  files->descriptor = &facts.served_descriptor;
  return NO_ERROR;
}

// The same files opened again, as new file descriptions (through this
// process's own descriptors: no name is looked up), kept with the image.
bool reopen_files(qemu_image* image, served_files* files) {
  const auto reopen = [image](int fd) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int again = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat before {}, after {};
    if (again >= 0 && (fstat(fd, &before) != 0 || fstat(again, &after) != 0 ||
                       before.st_dev != after.st_dev || before.st_ino != after.st_ino)) {
      close(again);
      return -1;
    }
    if (again >= 0) image->fds.push_back(again);
    return again;
  };
  files->fd = reopen(files->fd);
  if (files->fd < 0) return false;
  for (int& fd : files->extent_fds) {
    fd = reopen(fd);
    if (fd < 0) return false;
  }
  return true;
}

// Where the machine has cores to spare, more servers of a lone image's
// files, launched beside its first: a replica that cannot be had is no
// failure, the image is read through the servers there are.
std::vector<image_server*> launch_replicas(qemu_image* image, const served_files& files,
                                           const std::string& path, const char* driver) {
  std::vector<image_server*> launched;
  for (int i = 1; i < servers_of_a_lone_image(); ++i) {
    // Each server reads through a file description of its own, so that the
    // kernel's read-ahead follows each one's reads on their own.
    served_files own = files;
    if (!reopen_files(image, &own)) break;
    image_server* replica = new_server(image, path);
    if (launch_server(own, driver, false, replica) != NO_ERROR) {
      end_server(replica);
      clear_failure_note();
      break;
    }
    launched.push_back(replica);
  }
  return launched;
}

// Takes the launched replicas that answer as the first server does.
void add_replicas(const std::vector<image_server*>& launched, layer* made,
                  qemu_image* image) {
  for (image_server* replica : launched) {
    const bool usable = finish_server(replica) == NO_ERROR &&
                        replica->size == made->server->size &&
                        replica->minimum_block == made->server->minimum_block;
    if (!usable) {
      end_server(replica);
      clear_failure_note();
      continue;
    }
    made->replicas.push_back(replica);
  }
  if (made->replicas.empty()) return;
  for (std::size_t i = 0; i <= made->replicas.size(); ++i)
    image->server_locks.push_back(std::make_unique<std::mutex>());
}

// The layer of the file at `path`, open as `fd`, of `format`, and those
// below it.
APIRET open_layer(qemu_image* image, const std::string& path, int fd, std::uint64_t size,
                  image_format format, int depth, layer** out) {
  image->layers.push_back(std::make_unique<layer>());
  layer* made = image->layers.back().get();
  *out = made;
  APIRET rc = NO_ERROR;
  if (format == image_format::raw) {
    made->raw_fd = fd;
    made->size = size;
    return NO_ERROR;
  }
  const metadata_source source{size, read_fd, &fd};
  std::string why;
  std::string lower_name;
  std::string lower_format;
  vmdk_facts vmdk{};
  metadata_verdict verdict = metadata_verdict::readable;
  const served_variant& variant = variant_of(format, fd);
  const char* driver = made->driver = variant.driver;
  made->name = variant.name;
  if (format == image_format::qcow) {
    qcow2_facts facts;
    verdict = read_qcow2_facts(source, &facts, &why);
    lower_name = facts.backing_name;
    lower_format = facts.backing_format;
  } else if (format == image_format::vmdk) {
    verdict = read_vmdk_facts(source, &vmdk, &why);
    lower_name = vmdk.parent_name;
  } else if (std::strcmp(driver, "vpc") == 0) {
    verdict = read_vhd_facts(source, &why);
  }
  if (verdict != metadata_verdict::readable) return refuse(path, verdict, why);
  if (!lower_name.empty()) {
    rc = open_lower(image, path, lower_name, lower_format, depth, &made->lower);
    if (rc != NO_ERROR) return rc;
  }
  served_files files{fd, size, nullptr, {}, {}};
  if (vmdk.descriptor_file) {
    rc = open_extents(image, path, vmdk, &files);
    if (rc != NO_ERROR) return rc;
  }
  // Every layer of a chain tells what it holds; a lone image need not.
  const bool want_depth = !lower_name.empty() || depth > 0;
  made->server = new_server(image, path);
  rc = launch_server(files, driver, want_depth, made->server);
  if (rc != NO_ERROR) return rc;
  const bool lone = depth == 0 && lower_name.empty();
  const std::vector<image_server*> replicas =
      lone ? launch_replicas(image, files, path, driver) : std::vector<image_server*>{};
  rc = finish_server(made->server);
  if (rc != NO_ERROR) {
    for (image_server* replica : replicas) end_server(replica);
    return rc;
  }
  made->size = made->server->size;
  add_replicas(replicas, made, image);
  return NO_ERROR;
}

}  // namespace

void set_image_server_identity(const process_identity& identity) {
  server_identity = identity;
  server_identity_set = true;
}

APIRET open_qemu_image_reader(const char* path, image_format format,
                              const std::vector<std::string>& chain, disk_reader* reader) {
  if (!server_identity_set) server_identity = parser_identity(unchanged_identity());
  std::string error;
  if (libnbd == nullptr && (libnbd = load_nbd_library(&error)) == nullptr) {
    note_failure("%s: %s", path, error.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  qemu_image* image = new (std::nothrow) qemu_image;
  if (image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  image->chain = chain;
  layer* top = nullptr;
  int fd = -1;
  std::uint64_t size = 0;
  APIRET rc = open_file(image, path, "the image", &fd, &size);
  if (rc == NO_ERROR) rc = open_layer(image, path, fd, size, format, 0, &top);
  if (rc != NO_ERROR) {
    close_image(image);
    return rc;
  }
  // One server: read without a read-ahead thread, each piece already read
  // in several requests at once while the server decodes (a worker in
  // between only added a copy and a wait: 0.66 against 0.18 s for a 256
  // MiB qcow2).  With replicas, one read-ahead thread per server keeps each
  // decoding chunks of its own (0.64 x the time of one server cached, 0.62
  // x from the disk).
  set_file_reader(reader, top->size, static_cast<int>(image->server_locks.size()),
                  read_qemu_image, image, "");
  if (!image->server_locks.empty()) reader->read_ahead_chunk_bytes = kReplicaChunkBytes;
  // A read that starts or ends within a block a server takes only whole
  // (a VHDX's 512-byte sectors) is refused by libnbd: such reads are widened
  // above the reader (disk_reader.h), to the largest block of the chain.
  for (const auto& server : image->servers)
    reader->alignment = std::max(reader->alignment, server->minimum_block);
  const char* name = top->name;
  reader->format = name;
  reader->close = close_qemu_image_reader;
  const std::size_t more = image->layers.size() - 1;
  if (more > 0) {
    set_reader_kind(reader, "%s image, with %zu file%s it builds on", name, more,
                    more == 1 ? "" : "s");
  } else {
    set_reader_kind(reader, "%s image", name);
  }
  std::snprintf(reader->warning, sizeof reader->warning, "%s", image->notes.c_str());
  return NO_ERROR;
}

#else  // no libnbd

void set_image_server_identity(const process_identity&) {}

APIRET open_qemu_image_reader(const char* path, image_format, const std::vector<std::string>&,
                              disk_reader*) {
  note_failure("%s: this build reads no virtual-machine image (built without libnbd)", path);
  return ERROR_NOT_SUPPORTED;
}

#endif

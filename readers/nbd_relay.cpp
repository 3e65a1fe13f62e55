#include "readers/nbd_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "base/byte_order.h"

namespace {

constexpr std::uint64_t kServerMagic = 0x4e42444d41474943ull;  // "NBDMAGIC"
constexpr std::uint64_t kOptionMagic = 0x49484156454f5054ull;  // "IHAVEOPT"
constexpr std::uint64_t kReplyMagic = 0x3e889045565a9ull;
constexpr std::uint32_t kRequestMagic = 0x25609513u;
constexpr std::uint32_t kSimpleReplyMagic = 0x67446698u;

constexpr std::uint16_t kFixedNewstyle = 1, kNoZeroes = 2;
constexpr std::uint16_t kHasFlags = 1, kReadOnly = 2;
constexpr std::uint32_t kOptExportName = 1, kOptAbort = 2, kOptInfo = 6, kOptGo = 7;
constexpr std::uint32_t kRepAck = 1, kRepInfo = 3, kRepErrUnsupported = 0x80000001u,
                        kRepErrInvalid = 0x80000003u;
constexpr std::uint16_t kInfoExport = 0, kInfoBlockSize = 3;
constexpr std::uint16_t kCmdRead = 0, kCmdDisconnect = 2;
constexpr std::uint32_t kErrPerm = 1, kErrIo = 5, kErrInvalid = 22;
// Option data a client may send: an export name and a few requests.
constexpr std::uint32_t kMaxOptionBytes = 4096;

struct connection {
  int socket;
  int file;
  std::uint64_t file_size;
  std::uint64_t size;  // as served
  std::thread thread;
};

bool send_all(int fd, const void* data, std::size_t length, int flags = 0) {
  const unsigned char* at = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t sent = send(fd, at, length, MSG_NOSIGNAL | flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool receive_all(int fd, void* data, std::size_t length) {
  unsigned char* at = static_cast<unsigned char*>(data);
  while (length > 0) {
    const ssize_t got = recv(fd, at, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// Big-endian numbers, as the protocol sends them.
void put16(std::string* out, std::uint16_t v) {
  for (int shift = 8; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}
void put32(std::string* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}
void put64(std::string* out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

bool reply_option(int fd, std::uint32_t option, std::uint32_t type, const std::string& data) {
  std::string out;
  put64(&out, kReplyMagic);
  put32(&out, option);
  put32(&out, type);
  put32(&out, static_cast<std::uint32_t>(data.size()));
  out += data;
  return send_all(fd, out.data(), out.size());
}

// The handshake, up to the start of transmission; false when the client
// leaves or misbehaves.
bool negotiate(const connection& c) {
  std::string hello;
  put64(&hello, kServerMagic);
  put64(&hello, kOptionMagic);
  put16(&hello, kFixedNewstyle | kNoZeroes);
  if (!send_all(c.socket, hello.data(), hello.size())) return false;
  unsigned char client_flags[4];
  if (!receive_all(c.socket, client_flags, sizeof client_flags)) return false;
  const bool no_zeroes = (big_endian(client_flags, 4) & kNoZeroes) != 0;
  for (;;) {
    unsigned char header[16];
    if (!receive_all(c.socket, header, sizeof header) || big_endian(header, 8) != kOptionMagic)
      return false;
    const std::uint32_t option = static_cast<std::uint32_t>(big_endian(header + 8, 4));
    const std::uint32_t length = static_cast<std::uint32_t>(big_endian(header + 12, 4));
    if (length > kMaxOptionBytes) return false;
    std::string data(length, '\0');
    if (length > 0 && !receive_all(c.socket, data.data(), length)) return false;
    if (option == kOptExportName) {
      std::string out;
      put64(&out, c.size);
      put16(&out, kHasFlags | kReadOnly);
      if (!no_zeroes) out.append(124, '\0');
      return send_all(c.socket, out.data(), out.size());
    }
    if (option == kOptAbort) {
      reply_option(c.socket, option, kRepAck, "");
      return false;
    }
    if (option == kOptInfo || option == kOptGo) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
      if (length < 6 || big_endian(p, 4) > length - 6 ||
          length != 6 + big_endian(p, 4) + 2 * big_endian(p + 4 + big_endian(p, 4), 2)) {
        if (!reply_option(c.socket, option, kRepErrInvalid, "")) return false;
        continue;
      }
      const std::uint64_t name_length = big_endian(p, 4);
      const std::uint64_t requests = big_endian(p + 4 + name_length, 2);
      bool block_size = false;
      for (std::uint64_t i = 0; i < requests; ++i)
        block_size |= big_endian(p + 6 + name_length + 2 * i, 2) == kInfoBlockSize;
      std::string info;
      put16(&info, kInfoExport);
      put64(&info, c.size);
      put16(&info, kHasFlags | kReadOnly);
      if (!reply_option(c.socket, option, kRepInfo, info)) return false;
      if (block_size) {
        std::string sizes;
        put16(&sizes, kInfoBlockSize);
        put32(&sizes, 1);
        put32(&sizes, 4096);
        put32(&sizes, kRelayMaxRead);
        if (!reply_option(c.socket, option, kRepInfo, sizes)) return false;
      }
      if (!reply_option(c.socket, option, kRepAck, "")) return false;
      if (option == kOptGo) return true;
      continue;
    }
    if (!reply_option(c.socket, option, kRepErrUnsupported, "")) return false;
  }
}

bool send_reply(int fd, std::uint32_t error, std::uint64_t cookie, const unsigned char* data,
                std::size_t length, int header_flags = 0) {
  std::string header;
  put32(&header, kSimpleReplyMagic);
  put32(&header, error);
  put64(&header, cookie);
  return send_all(fd, header.data(), header.size(), header_flags) &&
         (length == 0 || send_all(fd, data, length));
}

// A pipe that a read is moved through without being copied: from the
// file's cached pages into the pipe and from there into the socket.
struct splice_pipe {
  int read_end = -1;
  int write_end = -1;
  std::size_t capacity = 0;  // 0: no pipe, every read is copied
};

void close_pipe(splice_pipe* p) {
  if (p->read_end >= 0) close(p->read_end);
  if (p->write_end >= 0) close(p->write_end);
  *p = splice_pipe{};
}

void open_pipe(splice_pipe* p) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  p->read_end = ends[0];
  p->write_end = ends[1];
  // As large as the largest read where the system allows it, else the
  // size an unprivileged process may ask for; larger reads are copied.
  long size = fcntl(p->write_end, F_SETPIPE_SZ, static_cast<int>(kRelayMaxRead));
  if (size < 0) size = fcntl(p->write_end, F_SETPIPE_SZ, 1 << 20);
  if (size < 0) size = fcntl(p->write_end, F_GETPIPE_SZ);
  if (size <= 0) {
    close_pipe(p);
    return;
  }
  p->capacity = static_cast<std::size_t>(size);
}

enum class pipe_fill { filled, unreadable, no_room };

// Moves [offset, offset + length) of the file into the empty pipe.  The
// pipe holds one page of the file per slot, so a read that is not aligned
// may not fit: that one is copied instead.
pipe_fill fill_pipe(const connection& c, splice_pipe* p, std::uint64_t offset,
                    std::size_t length) {
  constexpr std::size_t kPage = 4096;
  if ((offset % kPage + length + kPage - 1) / kPage > p->capacity / kPage) return pipe_fill::no_room;
  loff_t at = static_cast<loff_t>(offset);
  std::size_t moved = 0;
  while (moved < length) {
    const ssize_t got =
        splice(c.file, &at, p->write_end, nullptr, length - moved, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      moved += static_cast<std::size_t>(got);
      continue;
    }
    // What went in cannot be taken back: a new pipe starts empty.
    const bool no_room = got < 0 && (errno == EAGAIN || errno == EINVAL);
    close_pipe(p);
    if (!no_room) open_pipe(p);  // a file that cannot be spliced is copied from now on
    return no_room ? pipe_fill::no_room : pipe_fill::unreadable;
  }
  return pipe_fill::filled;
}

// Sends the `length` bytes waiting in the pipe; false when the connection
// is lost (the reply is then cut short, and the connection must end).
bool drain_pipe(int socket, splice_pipe* p, std::size_t length) {
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t moved = splice(p->read_end, nullptr, socket, nullptr, length - sent,
                                 SPLICE_F_MOVE);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno == EINVAL) {
      // Sockets that take no spliced pages: the rest goes by copy.
      std::string rest(length - sent, '\0');
      std::size_t got = 0;
      while (got < rest.size()) {
        const ssize_t n = read(p->read_end, rest.data() + got, rest.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      close_pipe(p);  // copy from now on
      return send_all(socket, rest.data(), rest.size());
    }
    if (moved <= 0) return false;
    sent += static_cast<std::size_t>(moved);
  }
  return true;
}

// Reads, until the client disconnects or misbehaves.
void transmit(const connection& c) {
  std::string buffer;
  splice_pipe pipe;
  open_pipe(&pipe);
  for (;;) {
    unsigned char request[28];
    if (!receive_all(c.socket, request, sizeof request) || big_endian(request, 4) != kRequestMagic)
      break;
    const std::uint16_t type = static_cast<std::uint16_t>(big_endian(request + 6, 2));
    const std::uint64_t cookie = big_endian(request + 8, 8);
    const std::uint64_t offset = big_endian(request + 16, 8);
    const std::uint32_t length = static_cast<std::uint32_t>(big_endian(request + 24, 4));
    if (type == kCmdDisconnect) break;
    if (type != kCmdRead) {
      // Writes and the rest: the export is read-only.  A write's data
      // would follow the request; the connection ends rather than read it.
      send_reply(c.socket, kErrPerm, cookie, nullptr, 0);
      break;
    }
    if (length > kRelayMaxRead || offset > c.size || length > c.size - offset) {
      if (!send_reply(c.socket, kErrInvalid, cookie, nullptr, 0)) break;
      continue;
    }
    const std::size_t in_file =
        offset >= c.file_size
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(length, c.file_size - offset));
    // A read wholly inside the file goes through the pipe: it is in the
    // pipe before the reply starts, so a read that fails is still told as
    // an error and the connection goes on.
    const pipe_fill fill = pipe.capacity >= length && in_file == length && length > 0
                               ? fill_pipe(c, &pipe, offset, length)
                               : pipe_fill::no_room;
    if (fill == pipe_fill::unreadable) {
      if (!send_reply(c.socket, kErrIo, cookie, nullptr, 0)) break;
      continue;
    }
    if (fill == pipe_fill::filled) {
      if (!send_reply(c.socket, 0, cookie, nullptr, 0, MSG_MORE) ||
          !drain_pipe(c.socket, &pipe, length))
        break;
      continue;
    }
    buffer.resize(length);
    unsigned char* data = reinterpret_cast<unsigned char*>(buffer.data());
    std::size_t done = 0;
    std::memset(data + in_file, 0, length - in_file);
    while (done < in_file) {
      const ssize_t got =
          pread(c.file, data + done, in_file - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    const bool sent = done == in_file ? send_reply(c.socket, 0, cookie, data, length)
                                      : send_reply(c.socket, kErrIo, cookie, nullptr, 0);
    if (!sent) break;
  }
  close_pipe(&pipe);
}

void serve(connection* c) {
  // A splice into a socket whose peer has gone raises SIGPIPE, which no
  // flag turns off as MSG_NOSIGNAL does for send: blocked in this thread,
  // it only makes the splice fail.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  if (negotiate(*c)) transmit(*c);
  shutdown(c->socket, SHUT_RDWR);
}

}  // namespace

struct nbd_relay {
  std::vector<connection*> connections;
};

nbd_relay* start_nbd_relay(const std::vector<int>& fds, const std::vector<std::uint64_t>& sizes,
                           std::vector<int>* peer_fds, std::string* error) {
  nbd_relay* relay = new (std::nothrow) nbd_relay;
  if (relay == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      *error = std::string("no socket pair: ") + std::strerror(errno);
      for (int fd : *peer_fds) close(fd);
      peer_fds->clear();
      stop_nbd_relay(relay);
      return nullptr;
    }
    // Served to a whole number of sectors, the tail as zeros, as a local
    // file reads: QEMU's client with simple replies cannot take a read
    // that stops short of its buffer.
    connection* c = new connection{pair[0], fds[i], sizes[i], (sizes[i] + 511) / 512 * 512, {}};
    c->thread = std::thread(serve, c);
    relay->connections.push_back(c);
    peer_fds->push_back(pair[1]);
  }
  return relay;
}

void stop_nbd_relay(nbd_relay* relay) {
  if (relay == nullptr) return;
  for (connection* c : relay->connections) shutdown(c->socket, SHUT_RDWR);
  for (connection* c : relay->connections) {
    if (c->thread.joinable()) c->thread.join();
    close(c->socket);
    delete c;
  }
  delete relay;
}

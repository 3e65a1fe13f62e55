// Files this process has opened, served read-only over the NBD protocol,
// each on one end of a socket pair, so that another process (the image
// server, qemu_image_reader.h) reads them without opening anything itself:
// it needs no permission on the files and follows no path, and what it can
// read is exactly these files.  One thread per file; the protocol is the
// fixed newstyle handshake, then reads only.
#ifndef PLATTERHUNT_READERS_NBD_RELAY_H_
#define PLATTERHUNT_READERS_NBD_RELAY_H_

#include <cstdint>
#include <string>
#include <vector>

struct nbd_relay;

// The largest read the relay serves, and says it serves.
constexpr std::uint32_t kRelayMaxRead = 4u << 20;

// Starts serving `fds` (regular files open for reading, of `sizes` bytes).
// `peer_fds` receives, for each, the socket the other process is to use;
// the caller hands them over and closes its copies.  Null with the reason
// when the sockets or threads cannot be made.  The relay does not own the
// files.
nbd_relay* start_nbd_relay(const std::vector<int>& fds, const std::vector<std::uint64_t>& sizes,
                           std::vector<int>* peer_fds, std::string* error);

// Ends every connection and waits for the threads.
void stop_nbd_relay(nbd_relay* relay);

#endif  // PLATTERHUNT_READERS_NBD_RELAY_H_

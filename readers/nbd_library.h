// libnbd, loaded when a virtual-machine image is opened, never before: it
// pulls in TLS, XML and Unicode libraries (some fifteen, 30 MB of them
// mapped) that a run on a disk or a raw image would load for nothing.
#ifndef PLATTERHUNT_READERS_NBD_LIBRARY_H_
#define PLATTERHUNT_READERS_NBD_LIBRARY_H_

#include <libnbd.h>

#include <string>

struct nbd_library {
  decltype(&nbd_create) create;
  decltype(&nbd_close) close;
  decltype(&nbd_add_meta_context) add_meta_context;
  decltype(&nbd_can_meta_context) can_meta_context;
  decltype(&nbd_aio_connect_socket) aio_connect_socket;
  decltype(&nbd_aio_is_ready) aio_is_ready;
  decltype(&nbd_aio_is_dead) aio_is_dead;
  decltype(&nbd_aio_is_closed) aio_is_closed;
  decltype(&nbd_poll) poll;
  decltype(&nbd_get_error) get_error;
  decltype(&nbd_get_size) get_size;
  decltype(&nbd_get_block_size) get_block_size;
  decltype(&nbd_aio_pread) aio_pread;
  decltype(&nbd_aio_block_status) aio_block_status;
  decltype(&nbd_aio_command_completed) aio_command_completed;
};

// The library's functions, loaded on the first call.  Null, with the
// reason in `*error`, when it cannot be loaded.
const nbd_library* load_nbd_library(std::string* error);

#endif  // PLATTERHUNT_READERS_NBD_LIBRARY_H_

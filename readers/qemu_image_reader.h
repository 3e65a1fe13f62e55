// qcow2, VMDK, VHD and VHDX images, read through QEMU's block layer, the
// reference reading of those formats: for each image file a qemu-nbd
// process, which this program starts, talks to over a private socket with
// libnbd, and ends with the run however the run ends.
//
// The server opens no file by its name.  This process opens every file of
// the image (the image, each backing or parent file, each extent) itself,
// after its own look at their headers (image_metadata.h), and serves the
// image's bytes to the server over a socket pair (nbd_relay.h): the server
// runs without root and reads exactly those files.  A split VMDK is the one
// exception: QEMU opens its extents itself, so its descriptor names them to
// the server as the files this process opened and handed over.  A chain of
// images (a qcow2 overlay on its backing file, a VMDK snapshot on its
// parent) is one server per file, each opened without its backing: what a
// layer does not hold (its allocation depth is 0) is read from the layer
// below, or is zeros beyond that layer's end.
//
// Every request is bounded in time: a server that makes no progress for
// kImageServerStallSeconds is ended and the track fails.
#ifndef PLATTERHUNT_READERS_QEMU_IMAGE_READER_H_
#define PLATTERHUNT_READERS_QEMU_IMAGE_READER_H_

#include <string>
#include <vector>

#include "base/identity.h"
#include "readers/disk_reader.h"
#include "readers/image_format.h"

constexpr int kImageServerStallSeconds = 30;

// Who the image servers run as (base/identity.h); set before the disk is
// opened.  Without it they run as this process does, or as nobody when it
// is root.
void set_image_server_identity(const process_identity& identity);

// Opens the image at `path`, of `format` (qcow, vmdk or vhdi), as a disk
// reader.  ERROR_INVALID_DATA for a damaged image (with the server's or
// the header check's words noted), ERROR_NOT_SUPPORTED for an encrypted or
// differencing one, ERROR_OPEN_FAILED for a missing file of its chain.
// Backing, parent and extent files are found as image_paths.h says, `chain`
// naming those the disk table gives.
APIRET open_qemu_image_reader(const char* path, image_format format,
                              const std::vector<std::string>& chain, disk_reader* reader);

#endif  // PLATTERHUNT_READERS_QEMU_IMAGE_READER_H_

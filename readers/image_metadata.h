// What the program itself reads from a virtual-machine image's headers,
// before the image server parses it: which other file it builds on (a
// qcow2 backing file, a VMDK parent), which extent files a VMDK descriptor
// names, and what cannot be searched (encryption, a qcow2 data file kept
// elsewhere, a differencing VHD).  The server is then given exactly the
// files named here, opened by this process.  Every read is bounded by the
// file; a header that does not hold together is said so, never guessed at.
#ifndef PLATTERHUNT_READERS_IMAGE_METADATA_H_
#define PLATTERHUNT_READERS_IMAGE_METADATA_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One file's bytes, as the parsers read them.
struct metadata_source {
  std::uint64_t size;
  // Reads exactly `length` bytes at `offset`; false when it cannot.
  bool (*read)(const void* context, std::uint64_t offset, unsigned char* buffer,
               std::size_t length);
  const void* context;
};

enum class metadata_verdict {
  readable,     // the server may be given it
  unsupported,  // a kind of image that cannot be searched here (why says which)
  damaged,      // its headers do not hold together (why says how)
};

struct qcow2_facts {
  std::string backing_name;    // as written in the image, or ""
  std::string backing_format;  // as written ("qcow2", "raw", ...), or ""
};

// A qcow2 image (version 2 or 3; version 1 is read as qcow).
metadata_verdict read_qcow2_facts(const metadata_source& file, qcow2_facts* facts,
                                  std::string* why);

// One extent of a VMDK descriptor: `sectors` of the disk, held by `file`
// from sector `offset` on (FLAT), or a sparse extent file of its own.
struct vmdk_extent {
  enum class kind { flat, sparse, zero } type;
  std::uint64_t sectors;
  std::string file;
  std::uint64_t offset;  // FLAT: the first sector of the extent in its file
};

struct vmdk_facts {
  bool descriptor_file;              // a text descriptor naming extent files
  std::vector<vmdk_extent> extents;  // of a descriptor file
  std::string parent_name;           // parentFileNameHint, or ""
  // A descriptor file as the image server is given it: each extent named
  // "/extent-N", N counted from 0 in the order of `extents`.
  std::string served_descriptor;
};

// A VMDK: a sparse extent (KDMV, with its embedded descriptor) or a text
// descriptor file.
metadata_verdict read_vmdk_facts(const metadata_source& file, vmdk_facts* facts, std::string* why);

// A file a descriptor names as a SPARSE extent, which QEMU parses as a
// sparse VMDK of its own: one whose header would have QEMU read an
// embedded descriptor, and open the files that names, is refused.
metadata_verdict check_sparse_extent(const metadata_source& file, std::string* why);

// A VHD (fixed or dynamic: a differencing one builds on a parent, which is
// not supported here).
metadata_verdict read_vhd_facts(const metadata_source& file, std::string* why);

#endif  // PLATTERHUNT_READERS_IMAGE_METADATA_H_

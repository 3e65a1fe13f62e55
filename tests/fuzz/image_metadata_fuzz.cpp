// What this program reads of an image before any library does, on arbitrary
// files: telling the format, the qcow2, VMDK and VHD header checks and the
// E01 metadata checks.  None may crash, read outside the file or take
// unbounded memory, and each verdict must come with its words.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readers/ewf_check.h"
#include "readers/image_format.h"
#include "readers/image_metadata.h"

namespace {

struct file_bytes {
  const unsigned char* data;
  std::size_t size;
};

bool read_bytes(const void* context, std::uint64_t offset, unsigned char* buffer,
                std::size_t length) {
  const file_bytes* file = static_cast<const file_bytes*>(context);
  if (offset > file->size || length > file->size - offset) std::abort();  // outside the file
  std::memcpy(buffer, file->data + offset, length);
  return true;
}

void needs_words(metadata_verdict verdict, const std::string& why) {
  if (verdict != metadata_verdict::readable && why.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::size_t tail = size >= 512 ? 512 : 0;
  detect_image_format("fuzz.img", data, size < 512 ? size : 512, data + size - tail, tail);

  file_bytes whole{data, size};
  const metadata_source source{size, read_bytes, &whole};
  std::string why;
  qcow2_facts qcow;
  needs_words(read_qcow2_facts(source, &qcow, &why), why);
  why.clear();
  vmdk_facts vmdk{};
  const metadata_verdict vmdk_verdict = read_vmdk_facts(source, &vmdk, &why);
  needs_words(vmdk_verdict, why);
  // The descriptor handed to the server names each extent once.
  if (vmdk_verdict == metadata_verdict::readable && vmdk.descriptor_file) {
    for (std::size_t i = 0; i < vmdk.extents.size(); ++i)
      if (vmdk.served_descriptor.find("\"/extent-" + std::to_string(i) + "\"") == std::string::npos)
        std::abort();
  }
  why.clear();
  needs_words(read_vhd_facts(source, &why), why);

  // As one E01 segment, and as two split where the first byte says.
  const std::size_t cut = size == 0 ? 0 : data[0] * size / 256;
  file_bytes first{data, cut};
  file_bytes second{data + cut, size - cut};
  for (const std::vector<ewf_segment_bytes>& segments :
       {std::vector<ewf_segment_bytes>{{size, read_bytes, &whole}},
        std::vector<ewf_segment_bytes>{{cut, read_bytes, &first},
                                       {size - cut, read_bytes, &second}}}) {
    std::string ewf_why;
    bool ends_early = false;
    if (check_ewf_segments(segments, &ewf_why, &ends_early) != 0 && ewf_why.empty()) std::abort();
  }
  return 0;
}

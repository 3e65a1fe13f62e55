#include "support/fake_disk.h"

fake_disk& new_fake_disk(std::size_t size, std::uint32_t alignment, std::size_t chunk,
                         int requests) {
  return *new fake_disk(size, alignment, chunk, requests);
}

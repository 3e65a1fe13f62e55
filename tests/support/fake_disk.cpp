#include "support/fake_disk.h"

fake_disk& new_fake_disk(std::size_t size, std::uint32_t alignment, std::size_t chunk,
                         int requests) {
  // Kept reachable from here too, for the disks no read-ahead holds.
  static std::vector<fake_disk*>* disks = new std::vector<fake_disk*>;
  disks->push_back(new fake_disk(size, alignment, chunk, requests));
  return *disks->back();
}

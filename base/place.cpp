/*
 * Gives each place_kind its fixed words; `unknown`, and a value outside the enumeration, end at
 * the final return.
 */
#include "base/place.h"

const char* place_kind_name(place_kind kind) {
  // Without a default label a compiler can warn when a new kind has no case here.
  switch (kind) {
    case place_kind::file:
      return "file";
    case place_kind::file_slack:
      return "file slack";
    case place_kind::unallocated:
      return "unallocated";
    case place_kind::file_system_data:
      return "file system data";
    case place_kind::no_file_system:
      return "no file system";
    case place_kind::outside_partitions:
      return "outside partitions";
    case place_kind::outside_file_system:
      return "outside file system";
    case place_kind::unknown:
      break;
  }
  return "unknown";
}

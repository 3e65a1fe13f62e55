// The signature scan on arbitrary tracks: it reports a sector exactly when
// that sector's last two bytes are 0x55 0xAA.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/human_report.h"
#include "search/signature_scan.h"
#include "stderr_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::uint32_t length = static_cast<std::uint32_t>(size - size % 512);
  std::string expected;
  for (std::uint32_t sector = 0; sector * 512 < length; ++sector)
    if (data[sector * 512 + 510] == 0x55 && data[sector * 512 + 511] == 0xAA)
      expected += "Info: Found 0x55aa at c:h:s 2:1:" + std::to_string(sector + 1) + "\n";

  // Collect what the scan writes to standard error.
  stderr_capture capture;
  match_tracker tracker{};
  human_report_state human{};
  scan_track_for_signature(data, length, 2, 1, 0, &tracker, sink_of(make_human_report(&human)));
  const std::string reported = capture.finish();

  if (reported != expected) std::abort();
  if (tracker.found != !expected.empty()) std::abort();
  return 0;
}

/*
 * Works out from sudo's environment which user the process is to become, and later makes the
 * switch. find_examiner only fills in an identity; give_up_root passes that identity to
 * become_identity. Both report failure as a printed line and status 1.
 */
#include "cli/privileges.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/console.h"

namespace {

// A decimal number that fits an id, nothing else around it.  (uid_t)-1
// means "no change" to the kernel and is refused.
bool parse_id(const char* text, std::uint32_t* id) {
  if (text == nullptr || *text == '\0') return false;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    // Tested after every digit, so value is below 2^32 before each multiplication and the 64-bit
    // sum cannot wrap, however long the text. The largest id accepted is 4294967294.
    if (value >= 0xFFFFFFFFull) return false;
  }
  *id = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

int find_examiner(process_identity* examiner) {
  *examiner = unchanged_identity();
  const char* uid_text = std::getenv("SUDO_UID");
  // Without effective root SUDO_UID is not even parsed, so a malformed one does no harm there.
  if (geteuid() != 0 || uid_text == nullptr) return 0;
  std::uint32_t uid = 0;
  if (!parse_id(uid_text, &uid)) {
    console_printf("Error: SUDO_UID is not a user number: %s\n", uid_text);
    return 1;
  }
  if (uid == 0) return 0;
  const char* gid_text = std::getenv("SUDO_GID");
  std::uint32_t gid = 0;
  // Once a non-zero SUDO_UID is found, a missing SUDO_GID is an error: parse_id refuses null.
  if (!parse_id(gid_text, &gid)) {
    console_printf("Error: SUDO_GID is not a group number: %s\n",
                   gid_text != nullptr ? gid_text : "(not set)");
    return 1;
  }
  *examiner = examiner_identity(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  return 0;
}

int give_up_root(const process_identity& examiner) {
  const int error = become_identity(examiner);
  if (error == 0) return 0;
  if (error == EPERM)
    console_printf("Error: Root could still be regained after switching to user %u\n",
                   static_cast<unsigned>(examiner.uid));
  else
    console_printf("Error: Unable to give up root for user %u (group %u): %s\n",
                   static_cast<unsigned>(examiner.uid), static_cast<unsigned>(examiner.gid),
                   std::strerror(error));
  return 1;
}

#include "cli/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    if (value >= 0xFFFFFFFFull) return false;
  }
  *id = static_cast<std::uint32_t>(value);
  return true;
}

// The user's supplementary groups, as the system lists them; none when the
// user has no entry.
int set_supplementary_groups(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return initgroups(found->pw_name, gid);
  return setgroups(0, nullptr);
}

int fail_switch(const privilege_target& target, int error) {
  console_printf("Error: Unable to give up root for user %u (group %u): %s\n",
                 static_cast<unsigned>(target.uid), static_cast<unsigned>(target.gid),
                 std::strerror(error));
  return 1;
}

}  // namespace

int find_privilege_target(privilege_target* target) {
  *target = privilege_target{false, 0, 0};
  const char* uid_text = std::getenv("SUDO_UID");
  if (geteuid() != 0 || uid_text == nullptr) return 0;
  std::uint32_t uid = 0;
  if (!parse_id(uid_text, &uid)) {
    console_printf("Error: SUDO_UID is not a user number: %s\n", uid_text);
    return 1;
  }
  if (uid == 0) return 0;
  const char* gid_text = std::getenv("SUDO_GID");
  std::uint32_t gid = 0;
  if (!parse_id(gid_text, &gid)) {
    console_printf("Error: SUDO_GID is not a group number: %s\n",
                   gid_text != nullptr ? gid_text : "(not set)");
    return 1;
  }
  *target = privilege_target{true, static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
  return 0;
}

int give_up_root(const privilege_target& target) {
  if (!target.switch_needed) return 0;
  // Groups first, while there is still the right to change them; the user
  // last, since after it nothing can be changed.
  if (set_supplementary_groups(target.uid, target.gid) != 0) return fail_switch(target, errno);
  if (setresgid(target.gid, target.gid, target.gid) != 0) return fail_switch(target, errno);
  if (setresuid(target.uid, target.uid, target.uid) != 0) return fail_switch(target, errno);
  uid_t real, effective, saved;
  gid_t real_group, effective_group, saved_group;
  if (getresuid(&real, &effective, &saved) != 0 ||
      getresgid(&real_group, &effective_group, &saved_group) != 0)
    return fail_switch(target, errno);
  const bool switched = real == target.uid && effective == target.uid && saved == target.uid &&
                        real_group == target.gid && effective_group == target.gid &&
                        saved_group == target.gid;
  // Root must be out of reach now: a way back would mean it never left.
  if (!switched || setuid(0) == 0 || seteuid(0) == 0) {
    console_printf("Error: Root could still be regained after switching to user %u\n",
                   static_cast<unsigned>(target.uid));
    return 1;
  }
  return 0;
}

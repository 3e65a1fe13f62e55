/*
 * Describes identities as plain values and applies one to the process. The lookups in the user
 * database happen while an identity is being built, so that become_identity, which may run in a
 * forked child, needs nothing but system calls. A value with switch_needed false makes
 * become_identity return at once, whatever its other fields hold.
 */
#include "base/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

constexpr uid_t kNobodyFallback = 65534;

}  // namespace

process_identity unchanged_identity() { return process_identity{false, 0, 0, 0, {}}; }

process_identity examiner_identity(uid_t uid, gid_t gid) {
  process_identity identity{true, uid, gid, 0, {}};
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return identity;
  int count = kMaxIdentityGroups;
  // (A user in more groups than there is room for keeps the first ones.)
  if (getgrouplist(found->pw_name, gid, identity.groups, &count) < 0) count = kMaxIdentityGroups;
  identity.group_count = count;
  return identity;
}

process_identity parser_identity(const process_identity& examiner) {
  if (examiner.switch_needed) return process_identity{true, examiner.uid, examiner.gid, 0, {}};
  // Without root there is no right to switch to another user, so the process stays as it is.
  if (geteuid() != 0) return unchanged_identity();
  process_identity nobody{true, kNobodyFallback, kNobodyFallback, 0, {}};
  // The ids set above stand when the system has no such entry.
  if (const passwd* entry = getpwnam("nobody")) {
    nobody.uid = entry->pw_uid;
    nobody.gid = entry->pw_gid;
  }
  return nobody;
}

int become_identity(const process_identity& identity) {
  if (!identity.switch_needed) return 0;
  // The user goes last: setting the groups and the group needs the privilege that setresuid gives
  // away.
  if (setgroups(static_cast<size_t>(identity.group_count), identity.groups) != 0) return errno;
  if (setresgid(identity.gid, identity.gid, identity.gid) != 0) return errno;
  if (setresuid(identity.uid, identity.uid, identity.uid) != 0) return errno;
  uid_t real, effective, saved;
  gid_t real_group, effective_group, saved_group;
  if (getresuid(&real, &effective, &saved) != 0 ||
      getresgid(&real_group, &effective_group, &saved_group) != 0)
    return errno;
  // All three ids of each kind must match, since a process may return to a real or saved id it
  // still holds.
  const bool switched = real == identity.uid && effective == identity.uid &&
                        saved == identity.uid && real_group == identity.gid &&
                        effective_group == identity.gid && saved_group == identity.gid;
  // Root must be out of reach now: a way back would mean it never left.
  if (!switched || (identity.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))) return EPERM;
  return 0;
}

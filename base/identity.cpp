#include "base/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

process_identity parser_identity(bool under_sudo, uid_t sudo_uid, gid_t sudo_gid) {
  if (under_sudo) return process_identity{true, sudo_uid, sudo_gid};
  if (geteuid() != 0) return process_identity{false, 0, 0};
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  return process_identity{true, uid, gid};
}

int become_identity(const process_identity& identity) {
  if (!identity.switch_needed) return 0;
  if (setgroups(0, nullptr) != 0) return errno;
  if (setresgid(identity.gid, identity.gid, identity.gid) != 0) return errno;
  if (setresuid(identity.uid, identity.uid, identity.uid) != 0) return errno;
  if (identity.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return EPERM;
  return 0;
}

#include "file_access.h"

#include <glib/gstdio.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "common/glib_ptr.h"

namespace vevo::sip {

namespace {

// Whom a file is judged for: the process itself, or, run as root, the
// service's user.
struct Identity {
  uid_t uid;
  gid_t gid;
};

Identity judged_identity() {
  if (geteuid() == 0) {
    if (const passwd *entry = getpwnam(SIPCALL_SERVICE_USER)) return {entry->pw_uid, entry->pw_gid};
  }
  return {geteuid(), getegid()};
}

std::string group_name(gid_t gid) {
  const group *entry = getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}

std::string user_name(uid_t uid) {
  const passwd *entry = getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

std::string group_fix(const Identity &self, const std::string &path) {
  return "chown root:" + group_name(self.gid) + " " + path + " && chmod 640 " + path;
}

// "" when the judged user may read the file at @path, as @status says;
// else why not, with the fix.
std::string unreadable(const std::string &path, const GStatBuf &status, const Identity &self) {
  const guint mode = status.st_mode & 07777;
  if (self.uid == 0 || (status.st_uid == self.uid && (mode & S_IRUSR) != 0) ||
      (status.st_gid == self.gid && (mode & S_IRGRP) != 0) || (mode & S_IROTH) != 0)
    return "";
  return sipcall::adopt(g_strdup_printf("vevo-sip, as user %s, cannot read it (%s:%s, mode %04o); run: %s",
                                        user_name(self.uid).c_str(), user_name(status.st_uid).c_str(),
                                        group_name(status.st_gid).c_str(), mode, group_fix(self, path).c_str()))
      .get();
}

}  // namespace

std::string service_group_fix(const std::string &path) { return group_fix(judged_identity(), path); }

std::string unreadable_by_service(const std::string &path) {
  GStatBuf status;
  if (g_stat(path.c_str(), &status) != 0) return "";
  return unreadable(path, status, judged_identity());
}

// As ssh with a private key: never other users, and the file's group only
// when it is the service's own, since root:vevo 0640 lets root keep the
// file and the service read it. The fix keeps a file the service owns its
// own, and gives any other to root and the service's group.
std::string exposure(const std::string &path) {
  GStatBuf status;
  if (g_stat(path.c_str(), &status) != 0) return std::string("its mode cannot be read: ") + g_strerror(errno);
  const Identity self = judged_identity();
  const guint mode = status.st_mode & 07777;
  const bool own_group = status.st_gid == self.gid;
  const bool own_file = status.st_uid == self.uid;
  const guint open = (mode & S_IRWXO) | (own_group ? 0 : mode & S_IRWXG);
  if (open == 0) return unreadable(path, status, self);
  std::string what;
  if ((mode & S_IRWXO) != 0) {
    what = sipcall::adopt(g_strdup_printf("mode %04o opens it to other users", mode)).get();
  } else {
    what = sipcall::adopt(g_strdup_printf("mode %04o opens it to group %s, which vevo-sip does not run as", mode,
                                          group_name(status.st_gid).c_str()))
               .get();
  }
  std::string fix;
  if (own_file)
    fix = sipcall::adopt(g_strdup_printf("chmod %03o %s", (mode & ~open & 0777) | S_IRUSR, path.c_str())).get();
  else if (own_group)
    fix = sipcall::adopt(g_strdup_printf("chmod %03o %s", (mode & ~open & 0777) | S_IRGRP, path.c_str())).get();
  else
    fix = group_fix(self, path);
  return what + "; run: " + fix;
}

}  // namespace vevo::sip

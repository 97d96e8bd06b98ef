/*
 * Makes a locked folder for one run, writes files into it and removes it at the end. The lock sits
 * on the folder's open descriptor and the kernel drops it once that is closed, even by a crash,
 * which is how sweep in a later run tells an abandoned folder from a live one. make must have
 * succeeded before write is called. Once the parent is open, files and folders are reached
 * relative to open descriptors, not by path, so a renamed parent does not misdirect them.
 */
#include "runtime_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/glib_ptr.h"

namespace vevo::sip {

namespace {

// A folder is made under this name and locked before it is renamed to
// kPrefix, so that another run's sweep never finds it unlocked.
constexpr char kMaking[] = ".vevo-sip-making-";

bool fail(GError **error, int code, const std::string &message) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), "%s: %s", message.c_str(), g_strerror(code));
  return false;
}

std::vector<std::string> entries(int folder) {
  std::vector<std::string> names;
  // closedir closes the descriptor it reads from, so it gets a copy and the caller's stays open.
  // Names are gathered first, so a caller can delete entries without disturbing the listing.
  const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR *dir = fdopendir(copy);  // takes over the copy
  if (!dir) {
    close(copy);
    return names;
  }
  while (const dirent *entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// Only files: baresip writes nothing else into its folder.
void remove_folder(int parent, int folder, const std::string &name) {
  for (const auto &entry : entries(folder)) unlinkat(folder, entry.c_str(), 0);
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The folders of ours whose run is gone: their lock is free.
void sweep(int parent) {
  for (const auto &name : entries(parent)) {
    if (name.rfind(RuntimeFolder::kPrefix, 0) != 0) continue;
    Fd folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // A shared parent such as /tmp may hold folders of this name made by other users; those are
    // left alone.
    if (!folder || fstat(folder.get(), &status) != 0 || status.st_uid != geteuid()) continue;
    // LOCK_NB returns at once when a live run holds the lock. flock belongs to the open file, so
    // even a second RuntimeFolder in this process counts as live.
    if (flock(folder.get(), LOCK_EX | LOCK_NB) == 0) remove_folder(parent, folder.get(), name);
  }
}

}  // namespace

Fd &Fd::operator=(Fd &&other) noexcept {
  // Without the test, a move onto itself would close the descriptor.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

RuntimeFolder::~RuntimeFolder() {
  // folder_ is set only after the rename in make, so a failed make removes nothing here. The lock
  // is still held while the files go, as members are destroyed after this body.
  if (folder_) remove_folder(parent_.get(), folder_.get(), name_);
}

bool RuntimeFolder::make(const std::string &parent, GError **error) {
  const std::string where = parent.empty() ? g_get_tmp_dir() : parent;
  parent_ = Fd(open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_) return fail(error, errno, "cannot open the folder for baresip's files, " + where);
  struct stat status {};
  if (fstat(parent_.get(), &status) != 0) return fail(error, errno, "cannot read " + where);
  if (status.st_uid != geteuid() && status.st_uid != 0) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
                "the folder for baresip's files, %s, belongs to user %u, not to us (%u) or root: its owner could "
                "swap our files; give it to us (chown) or set RUNTIME_DIRECTORY to a folder of ours",
                where.c_str(), static_cast<unsigned>(status.st_uid), static_cast<unsigned>(geteuid()));
    return false;
  }
  // /tmp with mode 1777 passes, as the sticky bit lets only an entry's owner, the folder's owner
  // or root rename it; mode 0777 is refused.
  if ((status.st_mode & S_IWOTH) && !(status.st_mode & S_ISVTX)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
                "the folder for baresip's files, %s, is writable by others and not sticky: another user could "
                "swap our files; chmod o-w %s (or chmod +t %s)",
                where.c_str(), where.c_str(), where.c_str());
    return false;
  }
  sweep(parent_.get());

  // Only a name already taken leads to another try; other failures end the call at once.
  for (int attempt = 0; attempt < 100 && !folder_; ++attempt) {
    const std::string random = sipcall::adopt(g_strdup_printf("%08x", g_random_int())).get();
    const std::string making = kMaking + random;
    if (mkdirat(parent_.get(), making.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(error, errno, "cannot make a folder in " + where);
    }
    Fd folder(openat(parent_.get(), making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || flock(folder.get(), LOCK_EX) != 0 ||
        renameat(parent_.get(), making.c_str(), parent_.get(), (kPrefix + random).c_str()) != 0) {
      // Saved first, as unlinkat may change errno.
      const int code = errno;
      unlinkat(parent_.get(), making.c_str(), AT_REMOVEDIR);
      return fail(error, code, "cannot make a folder in " + where);
    }
    folder_ = std::move(folder);
    name_ = kPrefix + random;
  }
  if (!folder_) return fail(error, EEXIST, "cannot make a folder in " + where);
  path_ = sipcall::adopt(g_build_filename(where.c_str(), name_.c_str(), nullptr)).get();
  return true;
}

bool RuntimeFolder::write(const char *name, const std::string &contents, GError **error) {
  Fd file(openat(folder_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(error, errno, "cannot create " + path_ + "/" + name);
  size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from done; a signal that arrives
  // before any byte is written only repeats the round.
  while (done < contents.size()) {
    const ssize_t n = ::write(file.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error, errno, "cannot write " + path_ + "/" + name);
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vevo::sip

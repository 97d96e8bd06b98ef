// baresip's private folder for one run: made under a parent that no other
// user can swap it in, its files created new and only through the folder's
// own descriptor, and the folders of runs that died before removing their
// own taken away.
#pragma once

#include <glib.h>

#include <string>

namespace vevo::sip {

// A file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

class RuntimeFolder {
 public:
  // Removes the folder and what it holds.
  ~RuntimeFolder();
  RuntimeFolder() = default;
  RuntimeFolder(const RuntimeFolder &) = delete;
  RuntimeFolder &operator=(const RuntimeFolder &) = delete;

  // Makes a folder of mode 0700 in `parent` (the temporary directory when
  // empty), after removing the folders there that dead runs left. False,
  // with an error that says what to change, when `parent` is not owned by
  // us or root, or is writable by others without the sticky bit.
  bool make(const std::string &parent, GError **error);
  // Creates `name` in the folder, new (never an existing file or a link
  // followed), mode 0600, holding `contents`.
  bool write(const char *name, const std::string &contents, GError **error);
  const std::string &path() const { return path_; }

  // The prefix of every folder's name, under whatever parent.
  static constexpr char kPrefix[] = "vevo-sip-baresip-";

 private:
  std::string name_;  // in the parent
  std::string path_;
  // Open for the folder's life and locked: a folder whose lock can be
  // taken belongs to a run that is gone.
  Fd folder_;
  Fd parent_;  // the folder's name is removed from this one, wherever the path leads now
};

}  // namespace vevo::sip

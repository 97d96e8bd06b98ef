// baresip's private folder: which parents it is made in, how its files are
// created, and which folders of other runs it removes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <cstdlib>
#include <string>

#include "common/glib_ptr.h"
#include "runtime_folder.h"

namespace {

using vevo::sip::RuntimeFolder;

// An empty folder of the test's own, removed with what is left in it.
class Scratch {
 public:
  Scratch() { path_ = sipcall::adopt(g_dir_make_tmp("runtime-folder-XXXXXX", nullptr)).get(); }
  ~Scratch() {
    const std::string command = "rm -rf '" + path_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  const std::string &path() const { return path_; }
  std::string at(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// The error message of make(), or "" once made.
std::string make(RuntimeFolder *folder, const std::string &parent) {
  sipcall::Owned<GError> error;
  const bool made = folder->make(parent, sipcall::out(error));
  return made ? "" : error->message;
}

TEST(RuntimeFolderTest, TheParentMustBeOursAndClosedToOthers) {
  const struct {
    const char *name;
    mode_t mode;
    uid_t owner;          // 0 for us
    const char *refused;  // part of the message; null when made
  } cases[] = {
      {"ours, 0755", 0755, 0, nullptr},
      {"ours, 0700", 0700, 0, nullptr},
      {"writable by others", 0777, 0, "is writable by others and not sticky"},
      {"writable by others, sticky (as /tmp)", 01777, 0, nullptr},
      {"another user's", 0755, 65534, "belongs to user 65534"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    Scratch scratch;
    ASSERT_EQ(g_chmod(scratch.path().c_str(), test.mode), 0);
    if (test.owner != 0) {
      if (geteuid() != 0) GTEST_SKIP() << "giving a folder away takes root";
      ASSERT_EQ(chown(scratch.path().c_str(), test.owner, static_cast<gid_t>(-1)), 0);
    }
    RuntimeFolder folder;
    const std::string message = make(&folder, scratch.path());
    if (!test.refused) {
      EXPECT_EQ(message, "");
      struct stat status {};
      ASSERT_EQ(g_stat(folder.path().c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0700u);
    } else {
      EXPECT_NE(message.find(test.refused), std::string::npos) << message;
      EXPECT_NE(message.find(scratch.path()), std::string::npos) << message;
    }
  }
}

TEST(RuntimeFolderTest, FilesAreNewPrivateAndGoWithTheFolder) {
  Scratch scratch;
  std::string path;
  {
    RuntimeFolder folder;
    ASSERT_EQ(make(&folder, scratch.path()), "");
    path = folder.path();
    sipcall::Owned<GError> error;
    ASSERT_TRUE(folder.write("config", "poll_method epoll\n", sipcall::out(error)));
    struct stat status {};
    ASSERT_EQ(g_stat((path + "/config").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // A file that is there already, or a link planted in its place, is
    // never written through.
    EXPECT_FALSE(folder.write("config", "again", sipcall::out(error)));
    ASSERT_EQ(symlink(scratch.at("elsewhere").c_str(), (path + "/accounts").c_str()), 0);
    EXPECT_FALSE(folder.write("accounts", "secret", sipcall::out(error)));
    EXPECT_FALSE(exists(scratch.at("elsewhere")));
  }
  EXPECT_FALSE(exists(path));
}

TEST(RuntimeFolderTest, FoldersOfDeadRunsAreRemovedAndLiveOnesKept) {
  Scratch scratch;
  // A run that died left its folder, with its files; nothing holds its lock.
  const std::string dead = scratch.at(std::string(RuntimeFolder::kPrefix) + "dead0000");
  ASSERT_EQ(g_mkdir(dead.c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((dead + "/accounts").c_str(), "<sip:door@h>;auth_pass=x\n", -1, nullptr));
  // Not ours by name: left alone.
  const std::string other = scratch.at("other-folder");
  ASSERT_EQ(g_mkdir(other.c_str(), 0700), 0);

  RuntimeFolder live;
  ASSERT_EQ(make(&live, scratch.path()), "");
  EXPECT_FALSE(exists(dead));
  EXPECT_TRUE(exists(other));

  RuntimeFolder second;
  ASSERT_EQ(make(&second, scratch.path()), "");
  EXPECT_TRUE(exists(live.path())) << "a live run's folder was taken";
  EXPECT_NE(second.path(), live.path());
}

}  // namespace

// Where a bare plugin name is looked for: the dynamic linker's own search
// first, then the installed plugin folder.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/glib_ptr.h"
#include "runner/plugin_library.h"

namespace {

class PluginFolder : public testing::Test {
 protected:
  PluginFolder() {
    folder_ = sipcall::adopt(g_dir_make_tmp("sipcall-plugin-folder-XXXXXX", nullptr)).get();
    // Under a name of its own, so that no library path finds it.
    link_ = folder_ + "/libdoorbell.so";
    EXPECT_EQ(symlink(SIPCALL_PLUGIN_PATH, link_.c_str()), 0);
  }
  ~PluginFolder() override {
    g_unlink(link_.c_str());
    g_rmdir(folder_.c_str());
  }

  std::string folder_;
  std::string link_;
  runner::PluginLibrary::Failure failure_ = runner::PluginLibrary::Failure::kSymbol;
  std::string message_;
};

TEST_F(PluginFolder, BareNameIsFoundThere) {
  auto library = runner::PluginLibrary::open("libdoorbell.so", folder_, &failure_, &message_);
  ASSERT_TRUE(library) << message_;
  EXPECT_NE(library->api().create, nullptr);
}

TEST_F(PluginFolder, OnlyForABareName) {
  EXPECT_FALSE(runner::PluginLibrary::open("./libdoorbell.so", folder_, &failure_, &message_));
  EXPECT_EQ(failure_, runner::PluginLibrary::Failure::kOpen);
  EXPECT_FALSE(runner::PluginLibrary::open("libdoorbell.so", "", &failure_, &message_));
}

TEST_F(PluginFolder, MissingEverywhereNamesBothAttempts) {
  EXPECT_FALSE(runner::PluginLibrary::open("libabsent.so", folder_, &failure_, &message_));
  EXPECT_EQ(failure_, runner::PluginLibrary::Failure::kOpen);
  EXPECT_NE(message_.find("libabsent.so: cannot open"), std::string::npos) << message_;
  EXPECT_NE(message_.find("; in the plugin folder: " + folder_ + "/libabsent.so: cannot open"), std::string::npos)
      << message_;
}

}  // namespace

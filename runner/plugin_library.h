// Loading a plugin shared object the way the host does, and finding the
// nine entry points in it.
#pragma once

#include <memory>
#include <string>

#include "sipcall-plugin.h"

namespace runner {

// All nine, as a host requires them: a plugin lacking one is refused, even
// one this runner never calls (check_running, stop, abort).
struct PluginApi {
  decltype(&plugin_create) create = nullptr;
  decltype(&plugin_validate) validate = nullptr;
  decltype(&plugin_initialize) initialize = nullptr;
  decltype(&plugin_start) start = nullptr;
  decltype(&plugin_check_running) check_running = nullptr;
  decltype(&plugin_stop) stop = nullptr;
  decltype(&plugin_abort) abort = nullptr;
  decltype(&plugin_destroy) destroy = nullptr;
  decltype(&plugin_free) free = nullptr;
};

class PluginLibrary {
 public:
  enum class Failure { kOpen, kSymbol };

  // dlopen(RTLD_NOW | RTLD_LOCAL), then dlsym of every entry point. A bare
  // name (no slash) that the dynamic linker's own search does not find is
  // tried again in @plugin_dir, unless that is empty. On failure returns
  // null, with *failure and a one-line *message: dlerror's text, or the
  // names of the missing entry points.
  static std::unique_ptr<PluginLibrary> open(const std::string &path, const std::string &plugin_dir,
                                             Failure *failure, std::string *message);
  // Unloads the object: every instance must have been freed and the main
  // context drained of the plugin's callbacks before.
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary &) = delete;
  PluginLibrary &operator=(const PluginLibrary &) = delete;

  const PluginApi &api() const { return api_; }

 private:
  PluginLibrary(void *handle, const PluginApi &api) : handle_(handle), api_(api) {}

  void *handle_;  // owned dlopen handle
  PluginApi api_;
};

// What dlopen() is given for the text of a configuration's <sofile> tag: a
// name without a slash unchanged, so the dynamic linker searches for it as it
// does for a host; an absolute path unchanged; a relative path with a slash
// taken from the folder of the configuration file.
std::string plugin_path_for_sofile(const std::string &sofile, const std::string &config_path);

}  // namespace runner

/*
 * Loads a shared object, fills a table of function pointers from its symbols and ties both to one
 * owner. PluginLibrary::open hands out an object only when every entry point was found; on the
 * other paths it returns null with no handle left open. plugin_path_for_sofile prepares the path
 * that open can be given.
 */
#include "runner/plugin_library.h"

#include <dlfcn.h>
#include <glib.h>

#include <type_traits>

#include "common/glib_ptr.h"

namespace runner {

namespace {

// Resolves every entry point, so one message can name all that are missing.
std::string resolve_entry_points(void *handle, PluginApi *api) {
  std::string missing;
  auto take = [&](const char *name, auto &slot) {
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
      missing += missing.empty() ? name : std::string(", ") + name;
      return;
    }
    // The cast takes its type from the slot, so each pointer gets the signature declared in the
    // plugin header.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  take("plugin_create", api->create);
  take("plugin_validate", api->validate);
  take("plugin_initialize", api->initialize);
  take("plugin_start", api->start);
  take("plugin_check_running", api->check_running);
  take("plugin_stop", api->stop);
  take("plugin_abort", api->abort);
  take("plugin_destroy", api->destroy);
  take("plugin_free", api->free);
  return missing;
}

}  // namespace

// ---------------------------------------------------------------------------

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string &path, const std::string &plugin_dir,
                                                   Failure *failure, std::string *message) {
  std::string opened = path;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the plugin's symbols from serving objects loaded later.
  void *handle = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *failure = Failure::kOpen;
    *message = dlerror();
    // The linker's message is already stored, so giving up here still reports it.
    if (path.find('/') != std::string::npos || plugin_dir.empty()) return nullptr;
    opened = plugin_dir + "/" + path;
    handle = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      *message += "; in the plugin folder: ";
      *message += dlerror();
      return nullptr;
    }
  }
  PluginApi api;
  const std::string missing = resolve_entry_points(handle, &api);
  if (!missing.empty()) {
    dlclose(handle);
    *failure = Failure::kSymbol;
    *message = opened + " lacks the entry point" + (missing.find(',') != std::string::npos ? "s " : " ") +
               missing;
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(handle, api));
}

// Copies of the function pointers taken from api() dangle after this.
PluginLibrary::~PluginLibrary() { dlclose(handle_); }

std::string plugin_path_for_sofile(const std::string &sofile, const std::string &config_path) {
  if (sofile.find('/') == std::string::npos || g_path_is_absolute(sofile.c_str())) return sofile;
  auto folder = sipcall::adopt(g_path_get_dirname(config_path.c_str()));
  // "plugins/x.so" named in "/etc/app/c.conf" becomes "/etc/app/plugins/x.so"; with a bare
  // "c.conf" the folder is ".", and the path keeps its slash.
  auto path = sipcall::adopt(g_build_filename(folder.get(), sofile.c_str(), nullptr));
  return path.get();
}

}  // namespace runner

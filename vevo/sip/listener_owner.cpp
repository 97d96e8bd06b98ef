#include "listener_owner.h"

#include <set>
#include <vector>

#include "sip_owned.h"

namespace vevo::sip {

namespace {

constexpr char kListen[] = "0A";  // TCP_LISTEN, as the table writes states

// The addresses, as the tables write them, that take a connect to 127.0.0.1.
bool catches_loopback(const std::string &address) {
  return address == "0100007F" || address == "00000000" || address == std::string(32, '0') ||
         address == "0000000000000000FFFF00000100007F";
}

// The inodes of the sockets listening on `port` where 127.0.0.1 lands.
std::set<std::string> listeners(guint16 port) {
  std::set<std::string> inodes;
  // Four uppercase hex digits, as in the tables: 5070 becomes "13CE".
  const std::string wanted = sipcall::adopt(g_strdup_printf("%04X", port)).get();
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    gchar *text = nullptr;
    if (!g_file_get_contents(table, &text, nullptr, nullptr)) continue;
    auto owned = sipcall::adopt(text);
    auto lines = sipcall::adopt(g_strsplit(text, "\n", -1));
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    for (gchar **line = lines.get() + 1; line && *line; ++line) {
      auto fields = sipcall::adopt(g_strsplit_set(g_strstrip(*line), " ", -1));
      std::vector<std::string> words;
      for (gchar **field = fields.get(); *field; ++field) {
        if (**field) words.emplace_back(*field);
      }
      // The inode is words[9], so shorter lines, such as the empty last one, are skipped.
      if (words.size() < 10 || words[3] != kListen) continue;
      const std::string &local = words[1];
      const size_t colon = local.find(':');
      if (colon == std::string::npos || local.substr(colon + 1) != wanted) continue;
      if (catches_loopback(local.substr(0, colon))) inodes.insert(words[9]);
    }
  }
  return inodes;
}

std::set<std::string> socket_inodes_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  GDir *dir = g_dir_open(fds.c_str(), 0, nullptr);
  // With no descriptors readable, every listener counts as another process's.
  if (!dir) return inodes;
  while (const gchar *name = g_dir_read_name(dir)) {
    const std::string path = fds + "/" + name;
    gchar *target = g_file_read_link(path.c_str(), nullptr);
    if (!target) continue;
    auto owned = sipcall::adopt(target);
    // "socket:[INODE]"
    if (g_str_has_prefix(target, "socket:[") && g_str_has_suffix(target, "]")) {
      const std::string text = target;
      // For "socket:[12345]", 14 characters long, this takes 5 from offset 8: "12345".
      inodes.insert(text.substr(8, text.size() - 9));
    }
  }
  g_dir_close(dir);
  return inodes;
}

}  // namespace

bool loopback_listener_is(pid_t pid, guint16 port, std::string *why) {
  const std::set<std::string> listening = listeners(port);
  if (listening.empty()) {
    *why = "nothing listens on 127.0.0.1:" + std::to_string(port);
    return false;
  }
  const std::set<std::string> held = socket_inodes_of(pid);
  // One listener held elsewhere is enough to refuse, since a connect might land there.
  for (const auto &inode : listening) {
    if (held.count(inode) == 0) {
      *why = "127.0.0.1:" + std::to_string(port) + " is listened on by another process than baresip (pid " +
             std::to_string(pid) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace vevo::sip

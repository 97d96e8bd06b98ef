/*
 * Matches a stream's device and inode against the pair in the environment, remembering the answer
 * for stdout and stderr, before choosing a prefix.
 */
#include "core/journal.h"

#include <glib.h>
#include <sys/stat.h>

namespace vevo {

namespace {

bool is_journal(std::FILE *stream) {
  const gchar *named = g_getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  // Both numbers must parse: "8:" converts only one, so it counts as no journal.
  if (named == nullptr || std::sscanf(named, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  return fstat(fileno(stream), &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

}  // namespace

const char *journal_prefix(std::FILE *stream, Priority priority) {
  // Asked once for each stream: neither is replaced while the service runs.
  static const bool out = is_journal(stdout);
  static const bool err = is_journal(stderr);
  if (!(stream == stdout ? out : stream == stderr ? err : is_journal(stream))) return "";
  switch (priority) {
    case Priority::err: return "<3>";
    case Priority::warning: return "<4>";
    // Leaves the switch for the final return, which also covers a value outside the enum.
    case Priority::info: break;
  }
  return "<6>";
}

}  // namespace vevo

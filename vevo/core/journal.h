// The journal's priority of a line a service writes to stdout or stderr.
// Under systemd those streams go to the journal, which takes a leading
// "<N>" as the line's syslog priority (the unit's SyslogLevelPrefix=, on by
// default) and files the rest at info. The prefix is written only when the
// stream is the journal's own, as $JOURNAL_STREAM names it (device and
// inode), so that a terminal, a pipe or a test sees the lines as ever.
#pragma once

#include <cstdio>

namespace vevo {

enum class Priority { err = 3, warning = 4, info = 6 };

// "<3>" and so on when @stream is connected to the journal, else "".
const char *journal_prefix(std::FILE *stream, Priority priority);

}  // namespace vevo

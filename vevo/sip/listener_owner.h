// Who listens on a loopback TCP port: the kernel's table of sockets
// (/proc/net/tcp, tcp6) names each listener's inode, and a process's
// descriptors (/proc/PID/fd) name the inodes it holds.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <string>

namespace vevo::sip {

// True when there is a socket listening where a connect to 127.0.0.1:port
// lands (that address, any IPv4 address, or any IPv6 address) and every
// such socket is one of `pid`'s descriptors; else false, with why.
bool loopback_listener_is(pid_t pid, guint16 port, std::string *why);

}  // namespace vevo::sip

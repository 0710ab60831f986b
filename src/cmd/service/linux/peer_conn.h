// Control connections on Linux that know who is writing to them.
//
// The kernel records the connecting process's credentials (SO_PEERCRED: pid,
// effective uid and gid; SO_PEERGROUPS: its supplementary groups) when it
// connects, and with SO_PASSCRED it tells for every chunk read which process
// wrote it. A client that connects, forks and lets the child speak (while
// the parent execs the window program, so that /proc/PID/exe looks right)
// is caught by comparing the writer with the process that connected, which
// is pinned by a pidfd (SO_PEERPIDFD, Linux 6.5+) or else by its start time.
#pragma once

#include <sys/types.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <string>

#include "core/conn.h"
#include "core/result.h"

namespace sb::host::linuxos {

// Wraps an accepted control socket that has SO_PASSCRED set. `group` is the
// group whose members may use the window application. os::Identify fills in
// who the client is; reads fail with os::kNotTheClient before that.
ConnPtr NewPeerConn(boost::asio::local::stream_protocol::socket s, gid_t group);

// The target of the symbolic link at `path` (/proc/PID/exe, /proc/self/exe).
Result<std::string> ReadLink(const std::string& path);

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat), or 0 when it cannot be read.
uint64_t ProcessStartTime(pid_t pid);

}  // namespace sb::host::linuxos

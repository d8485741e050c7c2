// Who holds a loopback port: the listening sockets a connection to 127.0.0.1:{port} can reach,
// and whether every one of them belongs to a given process or one of its descendants. The
// shell asks before it sends the launch secret to the till port or shows the till page, so
// that a program of another account (or any other program) that took the port first never
// receives the secret. Linux in port_holder_linux.cc (/proc/net/tcp, /proc/{pid}/fd), Windows
// in port_holder_win.cc (GetExtendedTcpTable's owning process). Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tavoro::platform {

enum class PortHolder {
  nobody,        // nothing listens: a connection would be refused
  process_tree,  // every listener belongs to the process or one of its descendants
  someone_else,  // at least one listener belongs to another process
};

struct PortHolding {
  PortHolder holder = PortHolder::nobody;
  // For someone_else, who it is as far as this account may know: "user id 1001",
  // "process 4242" or "another program of this user".
  std::string who;
};

// The listeners on 127.0.0.1, 0.0.0.0, :: and ::ffff:127.0.0.1 at the port, judged against the
// process tree rooted at `process` (a process id). Error: the system's message for a table it
// could not read.
Result<PortHolding> loopback_port_holder(std::uint16_t port, int process);

// This program's own process id.
int own_process_id();

}  // namespace tavoro::platform

// Linux: the kernel lists every TCP socket of this network namespace in /proc/net/tcp and
// /proc/net/tcp6 with its state, owner's user id and inode; a process's open sockets are the
// links "socket:[inode]" in /proc/{pid}/fd. A listener counts as the process tree's only when
// it runs under this program's user and its inode is open in the tree: the user alone would
// accept any other program of the same account.
#include "platform/port_holder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavoro::platform {
namespace {

constexpr std::string_view listen_state = "0A";

struct Listener {
  unsigned long user = 0;
  unsigned long inode = 0;
};

// An address as the kernel prints it: each 32-bit word of the address in memory order, read
// as a native integer, as eight upper-case hexadecimal digits.
std::string kernel_hex(const void* address, std::size_t size) {
  std::string text;
  for (std::size_t offset = 0; offset < size; offset += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, static_cast<const unsigned char*>(address) + offset, 4);
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", word);
    text += digits;
  }
  return text;
}

// The local addresses whose listener takes a connection to 127.0.0.1.
std::set<std::string> reaching_addresses() {
  std::set<std::string> addresses;
  for (const char* text : {"127.0.0.1", "0.0.0.0"}) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    addresses.insert(kernel_hex(&address, sizeof address));
  }
  // A dual-stack socket on :: or on the mapped loopback takes IPv4 connections too.
  for (const char* text : {"::", "::ffff:127.0.0.1", "::ffff:0.0.0.0"}) {
    in6_addr address{};
    ::inet_pton(AF_INET6, text, &address);
    addresses.insert(kernel_hex(&address, sizeof address));
  }
  return addresses;
}

// The listeners of one table at the port. Error: the table cannot be read.
Status add_listeners(const char* table, std::uint16_t port, std::vector<Listener>& found) {
  std::ifstream file(table);
  if (!file) return fail(std::string("could not read ") + table + ": " + std::strerror(errno));
  static const std::set<std::string> reaching = reaching_addresses();
  char port_hex[5];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  std::string line;
  std::getline(file, line);  // the column titles
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    Listener listener;
    unsigned long timeout = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> listener.user >> timeout >>
          listener.inode)) {
      continue;
    }
    if (state != listen_state) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
    if (!reaching.contains(local.substr(0, colon))) continue;
    found.push_back(listener);
  }
  return {};
}

// Each process's parent, from /proc/{pid}/stat.
std::map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const auto end_of_command = text.rfind(')');
    if (end_of_command == std::string::npos) continue;
    std::istringstream rest(text.substr(end_of_command + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    children[parent].push_back(static_cast<pid_t>(std::stol(std::string(name))));
  }
  ::closedir(proc);
  return children;
}

// Removes from `wanted` the socket inodes the process has open.
void strike_open_sockets(pid_t pid, std::set<unsigned long>& wanted) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t length = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(length));
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) continue;
    wanted.erase(std::stoul(std::string(link.substr(prefix.size(), link.size() - prefix.size() - 1))));
  }
  ::closedir(fds);
}

// Whether every wanted socket is open in the process or one of its descendants. The process
// itself is looked at first: it usually holds its listener, and then no other process is read.
bool tree_holds(pid_t root, std::set<unsigned long> wanted) {
  strike_open_sockets(root, wanted);
  if (wanted.empty()) return true;
  const auto children = children_by_parent();
  std::vector<pid_t> pending;
  if (const auto found = children.find(root); found != children.end()) pending = found->second;
  std::set<pid_t> seen{root};
  while (!pending.empty() && !wanted.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    if (const auto found = children.find(pid); found != children.end()) {
      pending.insert(pending.end(), found->second.begin(), found->second.end());
    }
    strike_open_sockets(pid, wanted);
  }
  return wanted.empty();
}

}  // namespace

Result<PortHolding> loopback_port_holder(std::uint16_t port, int process) {
  std::vector<Listener> listeners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A system without IPv6 has no tcp6 table, and nothing can listen there.
    if (auto read = add_listeners(table, port, listeners); !read && std::string_view(table) != "/proc/net/tcp6") {
      return std::unexpected(read.error());
    }
  }
  if (listeners.empty()) return PortHolding{PortHolder::nobody, {}};
  const unsigned long own_user = ::geteuid();
  for (const auto& listener : listeners) {
    if (listener.user != own_user) return PortHolding{PortHolder::someone_else, "user id " + std::to_string(listener.user)};
  }
  std::set<unsigned long> inodes;
  for (const auto& listener : listeners) inodes.insert(listener.inode);
  if (!tree_holds(static_cast<pid_t>(process), std::move(inodes))) {
    return PortHolding{PortHolder::someone_else, "another program of this user"};
  }
  return PortHolding{PortHolder::process_tree, {}};
}

int own_process_id() { return static_cast<int>(::getpid()); }

}  // namespace tavoro::platform

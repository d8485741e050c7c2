// Windows: GetExtendedTcpTable lists the listening sockets with the process that owns each,
// for IPv4 and IPv6; the process tree comes from a Toolhelp snapshot (each process's parent).
// A parent id can be stale (its process ended and the id was given again), so a link of the
// chain counts only when the child was created after the parent.
#include "platform/port_holder.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/win_support.h"

namespace tavoro::platform {
namespace {

// The whole table of one address family's listeners; it can grow between the two calls.
Result<std::vector<unsigned char>> listener_table(ULONG family) {
  std::vector<unsigned char> table(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(table.size());
    const DWORD result = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) return win::fail_code("could not list the listening sockets", result);
    table.resize(size + 4096);
  }
  return fail("could not list the listening sockets: the table kept growing");
}

std::uint16_t table_port(DWORD value) { return ntohs(static_cast<u_short>(value)); }

// The owning processes of the listeners that take a connection to 127.0.0.1:{port}.
Result<std::vector<DWORD>> listener_owners(std::uint16_t port) {
  std::vector<DWORD> owners;
  auto v4 = listener_table(AF_INET);
  if (!v4) return std::unexpected(v4.error());
  const auto* rows4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < rows4->dwNumEntries; ++i) {
    const auto& row = rows4->table[i];
    if (table_port(row.dwLocalPort) != port) continue;
    if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY)) continue;
    owners.push_back(row.dwOwningPid);
  }
  // A dual-stack socket on :: or on the mapped loopback takes IPv4 connections too. A system
  // without IPv6 has nothing listening there.
  if (auto v6 = listener_table(AF_INET6)) {
    in6_addr any{}, mapped_loopback{};
    ::inet_pton(AF_INET6, "::", &any);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped_loopback);
    const auto* rows6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < rows6->dwNumEntries; ++i) {
      const auto& row = rows6->table[i];
      if (table_port(row.dwLocalPort) != port) continue;
      if (std::memcmp(row.ucLocalAddr, &any, 16) != 0 && std::memcmp(row.ucLocalAddr, &mapped_loopback, 16) != 0) {
        continue;
      }
      owners.push_back(row.dwOwningPid);
    }
  }
  return owners;
}

std::optional<ULONGLONG> creation_time(DWORD process) {
  const HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL got = ::GetProcessTimes(handle, &created, &exited, &kernel, &user);
  ::CloseHandle(handle);
  if (!got) return std::nullopt;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Whether `process` is `root` or descends from it through parents created before their children.
bool in_tree(DWORD process, DWORD root, const std::map<DWORD, DWORD>& parents) {
  std::set<DWORD> seen;
  DWORD current = process;
  auto current_created = creation_time(current);
  while (seen.insert(current).second) {
    if (current == root) return true;
    const auto parent = parents.find(current);
    if (parent == parents.end()) return false;
    const auto parent_created = creation_time(parent->second);
    if (!current_created || !parent_created || *parent_created > *current_created) return false;
    current = parent->second;
    current_created = parent_created;
  }
  return false;
}

}  // namespace

Result<PortHolding> loopback_port_holder(std::uint16_t port, int process) {
  auto owners = listener_owners(port);
  if (!owners) return std::unexpected(owners.error());
  if (owners->empty()) return PortHolding{PortHolder::nobody, {}};
  std::map<DWORD, DWORD> parents;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return win::fail_last_error("could not list the processes");
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    parents[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  ::CloseHandle(snapshot);
  for (const DWORD owner : *owners) {
    // Process 0 is the system's idle process, which owns no socket on Windows: a table that
    // names it does not say who listens (wine's, which tracks no owners), and such a row is not
    // held against the till server.
    if (owner == 0) continue;
    if (!in_tree(owner, static_cast<DWORD>(process), parents)) {
      return PortHolding{PortHolder::someone_else, "process " + std::to_string(owner)};
    }
  }
  return PortHolding{PortHolder::process_tree, {}};
}

int own_process_id() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace tavoro::platform

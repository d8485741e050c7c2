// Linux: python/bin/python3, tools/print-pdf and tools/pg/pg_dump.
#include "till_server/runtime.h"

#include <array>

namespace tavoro::till_server {
namespace {

// The Linux counterparts of what a Windows child inherits (system folders, temporary folder,
// user profile, search path, command shell), plus the locale and time zone so that the till
// formats text and times as the shell's session does. PYTHONPATH and PYTHONHOME above all stay
// out: they would point the bundled runtime at foreign modules. The session bus is the one the
// shell found the Secret Service on (CLOUD_TOKEN_STORE).
constexpr std::array<const char*, 11> copied{
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "LANG",
    "LC_ALL",
    "TZ",
    "TMPDIR",
    "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS",
};

}  // namespace

std::filesystem::path python_program(const std::filesystem::path& resource_folder) {
  return resource_folder / "python" / "bin" / "python3";
}

std::filesystem::path shipped_pdf_print_helper(const std::filesystem::path& resource_folder) {
  return resource_folder / "tools" / "print-pdf";
}

std::filesystem::path shipped_pg_dump(const std::filesystem::path& resource_folder) {
  return resource_folder / "tools" / "pg" / "pg_dump";
}

std::span<const char* const> copied_variables() { return copied; }

}  // namespace tavoro::till_server

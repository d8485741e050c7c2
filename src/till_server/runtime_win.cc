// Windows: python\python.exe, tools\SumatraPDF.exe and tools\pg\pg_dump.exe.
#include "till_server/runtime.h"

#include <array>

namespace tavoro::till_server {
namespace {

// The system folders, the temporary folder, the user's profile folders, the search path and
// the command shell. PYTHONPATH and PYTHONHOME above all stay out: they would point the bundled
// runtime at foreign modules.
constexpr std::array<const char*, 10> copied{
    "SYSTEMROOT", "WINDIR", "TEMP", "TMP", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "PATH", "COMSPEC", "PATHEXT",
};

}  // namespace

std::filesystem::path python_program(const std::filesystem::path& resource_folder) {
  return resource_folder / "python" / "python.exe";
}

std::filesystem::path shipped_pdf_print_helper(const std::filesystem::path& resource_folder) {
  return resource_folder / "tools" / "SumatraPDF.exe";
}

std::filesystem::path shipped_pg_dump(const std::filesystem::path& resource_folder) {
  return resource_folder / "tools" / "pg" / "pg_dump.exe";
}

std::span<const char* const> copied_variables() { return copied; }

}  // namespace tavoro::till_server

// The PostgreSQL client programs installed on this computer, outside the resource folder.
// Linux backend in postgresql_client_linux.cc, Windows backend in postgresql_client_win.cc.
// Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace tavoro::platform {

// pg_dump of the newest PostgreSQL client installed by the system's packages, if any. On
// Linux: {versions_folder}/{N}/bin/pg_dump for the highest version N (Debian keeps one folder
// per major version in /usr/lib/postgresql); folders that are not versions are ignored.
// On Windows the system has no such packages: always none.
std::optional<std::filesystem::path> installed_pg_dump(
    const std::filesystem::path& versions_folder = "/usr/lib/postgresql");

}  // namespace tavoro::platform

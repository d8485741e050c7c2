// The PostgreSQL client programs installed on this computer, outside the resource folder.
// Linux backend in postgresql_client_linux.cc, Windows backend in postgresql_client_win.cc.
// Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace tavoro::platform {

// pg_dump of the newest PostgreSQL client installed by the system's packages, if any. On
// Linux: {versions_folder}/{N}/bin/pg_dump for the highest version N (Debian keeps one folder
// per major version in /usr/lib/postgresql); folders that are not versions are ignored.
// No such folder means no client. A folder that cannot be read, or fails while it is read, is an
// error: "could not read {folder}: {reason}". On Windows the system has no such packages: always none.
Result<std::optional<std::filesystem::path>> installed_pg_dump(
    const std::filesystem::path& versions_folder = "/usr/lib/postgresql");

}  // namespace tavoro::platform

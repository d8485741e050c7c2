// The PostgreSQL client on Windows: the system installs none of its own (there is no package
// manager's version folder to search), so no installed pg_dump is ever found.
#include "platform/postgresql_client.h"

namespace tavoro::platform {

Result<std::optional<std::filesystem::path>> installed_pg_dump(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tavoro::platform

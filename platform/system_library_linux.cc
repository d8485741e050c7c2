// Linux: SQLite is linked into the program; ICU is the system's, whichever version it has,
// found on first use (icu_linux.h).
#include "platform/system_library.h"

#include "platform/icu_linux.h"

namespace tavoro::platform {

Status sqlite_library() { return {}; }

Status icu_library() {
  const auto& mapping = icu_case_mapping();
  if (!mapping) return std::unexpected(mapping.error());
  return {};
}

}  // namespace tavoro::platform

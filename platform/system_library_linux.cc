// Linux: SQLite and ICU are linked into the program.
#include "platform/system_library.h"

namespace tavoro::platform {

Status sqlite_library() { return {}; }

Status icu_library() { return {}; }

}  // namespace tavoro::platform

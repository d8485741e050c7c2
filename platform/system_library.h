// Libraries of the operating system that the shell binds on first use. On Linux SQLite is
// linked and always ready, and ICU is whichever version the system has, opened on first use
// (icu_linux.h). On Windows they are the system's own DLLs, reached through
// delay-loaded import libraries: SQLite is winsqlite3.dll (Windows 10 and later), ICU's C
// interface is icu.dll (Windows 10 version 1903 and later). Each check loads its DLL from
// the system folder alone (never from the program's or the working folder), once per process;
// the DLL's functions may be called only after the check said it is ready. Any thread.
#pragma once

#include "common/error.h"

namespace tavoro::platform {

// SQLite's functions (sqlite3.h) may be called; otherwise the reason, naming the missing DLL.
Status sqlite_library();

// ICU's case mapping may be called; otherwise the reason, naming the missing library.
Status icu_library();

}  // namespace tavoro::platform

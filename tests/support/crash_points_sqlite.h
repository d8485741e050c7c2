// Test support: a file system of SQLite's own that announces every file operation SQLite makes
// (file_operations.h) and passes it on to the usual one, so that crash points fall inside a
// database copy too.
#pragma once

namespace tavoro::testing {

// Makes it SQLite's default for connections opened from now on, in this process. Once.
void announce_sqlite_file_operations();

}  // namespace tavoro::testing

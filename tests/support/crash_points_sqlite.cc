// The announcing file system of SQLite: each file keeps the usual file system's own file right
// behind its own part and forwards every method to it.
#include "tests/support/crash_points_sqlite.h"

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "platform/file_operations.h"

namespace tavoro::testing {
namespace {

using platform::announce_file_operation;
using platform::FileOperation;

// The default file system as found at registration; every forwarded call goes to it, so it must be
// set before SQLite opens any file through the announcing one.
sqlite3_vfs* usual = nullptr;

// SQLite hands each open file a block of szOsFile bytes, which registration sets to this struct's
// size plus the usual file system's, so the usual file's own struct sits in the same block right
// after this one.
struct AnnouncingFile {
  // Must stay the first member: SQLite passes a pointer to it, and of() casts that pointer back to
  // the whole AnnouncingFile.
  sqlite3_file base;
  const char* name;       // SQLite keeps the name alive while the file is open
  bool syncs_its_folder;  // a new journal or log: the usual file system flushes its folder once
  // this + 1 points just past this struct, at the part of the block that the usual file system's
  // xOpen fills in.
  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

AnnouncingFile* of(sqlite3_file* file) { return reinterpret_cast<AnnouncingFile*>(file); }
sqlite3_file* inner(sqlite3_file* file) { return of(file)->inner(); }

int close_file(sqlite3_file* file) { return inner(file)->pMethods->xClose(inner(file)); }
int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return inner(file)->pMethods->xRead(inner(file), buffer, amount, offset);
}
// The announcement comes before the call is forwarded, so it precedes the change to the file.
int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  announce_file_operation(FileOperation::write, of(file)->name);
  return inner(file)->pMethods->xWrite(inner(file), buffer, amount, offset);
}
// A truncation changes a file's contents, so it is announced as a write.
int truncate(sqlite3_file* file, sqlite3_int64 size) {
  announce_file_operation(FileOperation::write, of(file)->name);
  return inner(file)->pMethods->xTruncate(inner(file), size);
}
// The folder sync is announced once, after the first successful sync of a created journal or log;
// a failed sync leaves the flag set for the next one. Example: a new log file's first successful
// xSync announces sync, then folder_sync of its parent folder; its later syncs announce only sync.
int sync(sqlite3_file* file, int flags) {
  announce_file_operation(FileOperation::sync, of(file)->name);
  const int rc = inner(file)->pMethods->xSync(inner(file), flags);
  if (rc == SQLITE_OK && of(file)->syncs_its_folder) {
    of(file)->syncs_its_folder = false;
    announce_file_operation(FileOperation::folder_sync, std::filesystem::path(of(file)->name).parent_path());
  }
  return rc;
}
int file_size(sqlite3_file* file, sqlite3_int64* size) { return inner(file)->pMethods->xFileSize(inner(file), size); }
int lock(sqlite3_file* file, int level) { return inner(file)->pMethods->xLock(inner(file), level); }
int unlock(sqlite3_file* file, int level) { return inner(file)->pMethods->xUnlock(inner(file), level); }
int check_reserved_lock(sqlite3_file* file, int* out) {
  return inner(file)->pMethods->xCheckReservedLock(inner(file), out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  return inner(file)->pMethods->xFileControl(inner(file), op, arg);
}
int sector_size(sqlite3_file* file) { return inner(file)->pMethods->xSectorSize(inner(file)); }
int device_characteristics(sqlite3_file* file) { return inner(file)->pMethods->xDeviceCharacteristics(inner(file)); }
int shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return inner(file)->pMethods->xShmMap(inner(file), page, size, extend, out);
}
int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return inner(file)->pMethods->xShmLock(inner(file), offset, n, flags);
}
void shm_barrier(sqlite3_file* file) { inner(file)->pMethods->xShmBarrier(inner(file)); }
int shm_unmap(sqlite3_file* file, int delete_flag) {
  return inner(file)->pMethods->xShmUnmap(inner(file), delete_flag);
}
int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return inner(file)->pMethods->xFetch(inner(file), offset, amount, out);
}
int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return inner(file)->pMethods->xUnfetch(inner(file), offset, page);
}

// Version 3 of the method table, which has the shared-memory and fetch/unfetch entries; the
// version given here tells SQLite which of them it may call.
const sqlite3_io_methods announcing_methods = {
    3,
    close_file,
    read,
    write,
    truncate,
    sync,
    file_size,
    lock,
    unlock,
    check_reserved_lock,
    file_control,
    sector_size,
    device_characteristics,
    shm_map,
    shm_lock,
    shm_barrier,
    shm_unmap,
    fetch,
    unfetch,
};

// SQLite passes the whole block in file; the own part is filled in here, and the usual xOpen fills
// in the inner part.
int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* own = of(file);
  // Cleared first, so a failed open that leaves the inner file without methods leaves this one
  // without methods too.
  own->base.pMethods = nullptr;
  own->name = name;
  const bool creates = (flags & SQLITE_OPEN_CREATE) != 0;
  // Example: CREATE | READWRITE | WAL gives true; CREATE | READWRITE | MAIN_DB gives false, and so
  // does any open without CREATE.
  own->syncs_its_folder =
      creates && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  // Files opened without a name, and opens that are not read-write, are not announced.
  if (name != nullptr && (flags & SQLITE_OPEN_READWRITE) != 0) {
    announce_file_operation(FileOperation::open_for_writing, name);
  }
  const int rc = usual->xOpen(usual, name, own->inner(), flags, out_flags);
  // SQLite calls xClose only on a file whose methods are set.
  if (own->inner()->pMethods != nullptr) own->base.pMethods = &announcing_methods;
  return rc;
}

// The removal is announced before forwarding; its folder sync is announced only when SQLite asked
// for one and the deletion succeeded.
int delete_file(sqlite3_vfs*, const char* name, int sync_folder) {
  announce_file_operation(FileOperation::remove, name);
  const int rc = usual->xDelete(usual, name, sync_folder);
  if (rc == SQLITE_OK && sync_folder) {
    announce_file_operation(FileOperation::folder_sync, std::filesystem::path(name).parent_path());
  }
  return rc;
}

// These forward unchanged and announce nothing: none of them changes a file's contents.
int access(sqlite3_vfs*, const char* name, int flags, int* out) { return usual->xAccess(usual, name, flags, out); }
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return usual->xFullPathname(usual, name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return usual->xDlOpen(usual, name); }
void dl_error(sqlite3_vfs*, int size, char* out) { usual->xDlError(usual, size, out); }
void (*dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return usual->xDlSym(usual, handle, symbol); }
void dl_close(sqlite3_vfs*, void* handle) { usual->xDlClose(usual, handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return usual->xRandomness(usual, size, out); }
int sleep(sqlite3_vfs*, int microseconds) { return usual->xSleep(usual, microseconds); }
int current_time(sqlite3_vfs*, double* out) { return usual->xCurrentTime(usual, out); }
int last_error(sqlite3_vfs*, int size, char* out) { return usual->xGetLastError(usual, size, out); }
int current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return usual->xCurrentTimeInt64(usual, out); }

// Zero-filled until registration; it lives in static storage because SQLite keeps a pointer to it
// once it is registered.
sqlite3_vfs announcing = {};

}  // namespace

void announce_sqlite_file_operations() {
  // The usual file system is read at call time, so connections opened before this call keep using
  // it directly.
  usual = sqlite3_vfs_find(nullptr);
  // A version 2 structure, so SQLite does not read the three trailing system-call entries.
  // szOsFile is this file's part plus the usual part; on a 64-bit build that is 24 bytes (a
  // pointer, a name pointer and a padded flag) plus the usual size. The path limit is the usual
  // one's, so every path it accepts fits.
  announcing = sqlite3_vfs{2,
                           static_cast<int>(sizeof(AnnouncingFile)) + usual->szOsFile,
                           usual->mxPathname,
                           nullptr,
                           "tavoro-announcing",
                           nullptr,
                           open_file,
                           delete_file,
                           access,
                           full_pathname,
                           dl_open,
                           dl_error,
                           dl_sym,
                           dl_close,
                           randomness,
                           sleep,
                           current_time,
                           last_error,
                           current_time_int64,
                           nullptr,
                           nullptr,
                           nullptr};
  // The 1 makes this file system the default for later opens.
  sqlite3_vfs_register(&announcing, 1);
}

}  // namespace tavoro::testing

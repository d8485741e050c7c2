// Files: a writable file (leveldb's WritableFile), a bounded reader that never waits on what is
// not a regular file, and whole-file helpers for files that must survive a crash or a power cut.
// Linux backend in file_linux.cc. Any thread; one open file is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavoro::platform {

enum class FileAccess { owner_only, shared };  // 0600 or 0644

// How a writable file is opened. A link in the file's own place is never followed.
enum class WriteMode {
  create_new,  // the name must not exist yet
  replace,     // created, or emptied when it exists
  append,      // created, or written on at its end
};

// A file open for writing. Move-only; destroying an open file closes it and drops the
// close's error, so a caller that cares calls finish(). Errors are the system's message.
class WritableFile {
 public:
  // Opens the file with exactly the given access (an existing file is narrowed or widened to
  // it before any byte is written; when appending, only owner_only narrows).
  static Result<WritableFile> for_path(const std::filesystem::path& path, WriteMode mode, FileAccess access);

  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  Status append(std::string_view bytes);
  Status sync();    // flushes the content to the disk
  Status finish();  // closes the file, reporting the close's error; once, later calls do nothing
  bool is_open() const { return m_handle != closed; }

 private:
  static constexpr std::intptr_t closed = -1;
  WritableFile(std::intptr_t handle, std::filesystem::path path) : m_handle(handle), m_path(std::move(path)) {}
  std::intptr_t m_handle = closed;  // the system's handle for the open file
  std::filesystem::path m_path;     // the name it was opened by, for the announcements of its writes
};

// Whether a link in the file's own place is followed when opening for reading.
enum class FinalLink { refuse, follow };

// A regular file open for reading. Opening never waits (a FIFO or a device is refused, not
// opened for good). Move-only; destroying it closes it.
class ReadableFile {
 public:
  // Errors: the system's message; "Is a directory" for a folder, "not a regular file" for
  // anything else that is not a regular file.
  static Result<ReadableFile> for_path(const std::filesystem::path& path, FinalLink link = FinalLink::refuse);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  std::uint64_t size() const { return m_size; }  // when it was opened
  // Bytes read into the buffer; 0 at the end of the file. Error: the system's message.
  Result<std::size_t> read_some(std::span<char> buffer);

 private:
  static constexpr std::intptr_t closed = -1;
  ReadableFile(std::intptr_t handle, std::uint64_t size) : m_handle(handle), m_size(size) {}
  std::intptr_t m_handle = closed;
  std::uint64_t m_size = 0;
};

// Writes bytes to `temporary` (created or truncated, with the given access from the
// first byte on), flushes it to the disk, renames it over `target` and flushes the folder.
// Errors read "{what}: {system message}" with what naming the failed step's file.
Status write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temporary,
                            std::string_view bytes, FileAccess access);

// Writes bytes over the file in place (created with the given access when missing,
// otherwise truncated, and narrowed when owner_only), for files other programs hold by name.
// Error: the system's message.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes, FileAccess access);

// Copies the file to `to` (created or emptied, with the given access) and flushes the copy to
// the disk; links are followed when reading. Error: the system's message.
Status copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to, FileAccess access);

// Reads the whole file, but never more than `limit` bytes: a longer file yields its first
// limit bytes, so a caller that asks for one byte more than it accepts can tell. Opens as
// ReadableFile does (no final link, nothing that is not a regular file) and has its errors.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// Removes a file (never a folder). False when there was nothing of that name (or a folder on
// its path is missing). Error: the system's message.
Result<bool> remove_file(const std::filesystem::path& path);

// Removes a file or an empty folder. False when there was nothing of that name. Error: the
// system's message.
Result<bool> remove_entry(const std::filesystem::path& path);

// Renames over a file of the target's name, without flushing. Error: the system's message.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// What tells one file or folder from another whatever path reached it (links followed): the
// device and the file's number on it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// Nothing when the file cannot be reached.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether the file is one this user may run as a program.
bool is_runnable(const std::filesystem::path& path);

// Flushes a file's content to the disk.
Status sync_file(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or a creation inside it) to the disk.
Status sync_folder(const std::filesystem::path& folder);

// Renames over the target, then flushes the target's folder.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavoro::platform

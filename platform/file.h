// Writing files that must survive a crash or a power cut. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tavoro::platform {

enum class FileAccess { owner_only, shared };  // 0600 or 0644 (before the umask)

// Writes bytes to `temporary` (created or truncated, with the given access from the
// first byte on), flushes it to the disk, renames it over `target` and flushes the folder.
// Errors read "{what}: {system message}" with what naming the failed step's file.
Status write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temporary,
                            std::string_view bytes, FileAccess access);

// Writes bytes over the file in place (created with the given access when missing,
// otherwise truncated), for files other programs hold by name. Error: the system's message.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes, FileAccess access);

// Reads the whole file, but never more than `limit` bytes: a longer file yields its first
// limit bytes, so a caller that asks for one byte more than it accepts can tell. Error: the
// system's message ("Is a directory" for a folder).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// Flushes a file's content to the disk.
Status sync_file(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or a creation inside it) to the disk.
Status sync_folder(const std::filesystem::path& folder);

// Renames over the target, then flushes the target's folder.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavoro::platform

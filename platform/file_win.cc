// Windows: CreateFileW with the owner-only DACL for owner_only files (the Windows form of mode
// 0600), FlushFileBuffers, and MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH for the rename over an existing file. NTFS journals its folder
// entries, and Windows offers no flush for a folder: sync_folder has nothing to do.
#include "platform/file.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>

#include "platform/file_operations.h"
#include "platform/win_support.h"

namespace tavoro::platform {
namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The default argument reads the thread's last error at the moment of the call, so this must be
// called before any other system call can overwrite that error.
std::unexpected<Error> fail_system(DWORD code = ::GetLastError()) { return fail(win::system_message(code)); }

// Gives an open file exactly the access: owner-only (a protected DACL for this user alone), or
// shared (no entries of its own, only what it inherits from its folder).
Status set_access(HANDLE file, FileAccess access) {
  if (access == FileAccess::owner_only) {
    auto descriptor = win::owner_only_descriptor();
    if (!descriptor) return std::unexpected(descriptor.error());
    // The descriptor's own control bits mark its DACL protected.
    if (!::SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor->get())) return fail_system();
    return {};
  }
  // An ACL with no entries of its own: with the unprotected flag, the folder's inheritable entries
  // flow onto the file, so it ends up with only what it inherits.
  ACL empty{};
  ::InitializeAcl(&empty, sizeof empty, ACL_REVISION);
  // SetSecurityInfo returns its error code instead of setting the last error, so the code is
  // passed on explicitly.
  const DWORD error =
      ::SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, &empty, nullptr);
  if (error != ERROR_SUCCESS) return fail_system(error);
  return {};
}

// A failed query also counts as no link.
bool is_link(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return ::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// WriteFile takes a DWORD length, so each call is capped at 1 GiB (1 << 30) and the view advances
// by what was actually written; 3 GiB of bytes takes three calls.
Status write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD length = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!::WriteFile(file, bytes.data(), length, &written, nullptr)) return fail_system();
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

// Mode to disposition: create_new fails on an existing file, replace truncates or creates, and
// append opens or creates without truncating. FILE_APPEND_DATA makes every write land at the end.
// WRITE_DAC and READ_CONTROL are requested so set_access can change the rights below. The
// descriptor in the security attributes only takes effect when the file is newly created.
Result<WritableFile> WritableFile::for_path(const std::filesystem::path& path, WriteMode mode, FileAccess access) {
  const DWORD disposition = mode == WriteMode::create_new ? CREATE_NEW
                            : mode == WriteMode::replace  ? CREATE_ALWAYS
                                                          : OPEN_ALWAYS;
  const DWORD rights = (mode == WriteMode::append ? FILE_APPEND_DATA : GENERIC_WRITE) | WRITE_DAC | READ_CONTROL;
  auto descriptor = win::owner_only_descriptor();
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES),
                                 access == FileAccess::owner_only ? descriptor->get() : nullptr, FALSE};
  // Announced before the open, so a listener can stop the process before the file exists.
  announce_file_operation(FileOperation::open_for_writing, path);
  // FILE_FLAG_OPEN_REPARSE_POINT: a link in the file's place is opened itself, then refused.
  const HANDLE handle = ::CreateFileW(path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_DELETE, &attributes,
                                      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_system();
  // Wrapped at once, so each early return below closes the handle through the destructor.
  WritableFile file(reinterpret_cast<std::intptr_t>(handle), path);
  if (is_link(handle)) return fail_system(ERROR_CANT_ACCESS_FILE);
  // With CREATE_ALWAYS or OPEN_ALWAYS, an existing file is reported through ERROR_ALREADY_EXISTS;
  // with CREATE_NEW an existing file has already failed the open.
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS && mode != WriteMode::create_new;
  // An older file may carry other rights; set them before any byte is written.
  if (existed && (mode != WriteMode::append || access == FileAccess::owner_only)) {
    if (auto set = set_access(handle, access); !set) return std::unexpected(set.error());
  }
  return file;
}

// The source is left closed, so its destructor closes nothing.
WritableFile::WritableFile(WritableFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, closed)), m_path(std::move(other.m_path)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  // Closes the handle held here first, discarding any close error, before taking over the other's.
  if (this != &other) {
    (void)finish();
    m_handle = std::exchange(other.m_handle, closed);
    m_path = std::move(other.m_path);
  }
  return *this;
}

// A close error is lost here; call finish to see it.
WritableFile::~WritableFile() { (void)finish(); }

Status WritableFile::append(std::string_view bytes) {
  // After finish or a move, writes fail instead of reaching a stale handle.
  if (m_handle == closed) return fail_system(ERROR_INVALID_HANDLE);
  // One announcement per append, even when write_all splits the bytes into several calls.
  announce_file_operation(FileOperation::write, m_path);
  return write_all(as_handle(m_handle), bytes);
}

Status WritableFile::sync() {
  if (m_handle == closed) return fail_system(ERROR_INVALID_HANDLE);
  announce_file_operation(FileOperation::sync, m_path);
  if (!::FlushFileBuffers(as_handle(m_handle))) return fail_system();
  return {};
}

// The handle is marked closed before CloseHandle, so a failed close is never retried, and further
// calls return success.
Status WritableFile::finish() {
  if (m_handle == closed) return {};
  if (!::CloseHandle(as_handle(std::exchange(m_handle, closed)))) return fail_system();
  return {};
}

Result<ReadableFile> ReadableFile::for_path(const std::filesystem::path& path, FinalLink link) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT, a link is followed and the checks below apply to its
  // target; with it, the link itself opens and is refused as not regular.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // lets a folder open, to be told apart below
  if (link == FinalLink::refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_system();
  ReadableFile file(reinterpret_cast<std::intptr_t>(handle), 0);
  BY_HANDLE_FILE_INFORMATION info{};
  // Devices and pipes (for example NUL) open too, but are not disk files.
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info)) {
    return fail("not a regular file");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail("Is a directory");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail("not a regular file");
  // Example: a high part of 1 and a low part of 5 give 4294967301 bytes.
  file.m_size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return file;
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, closed)), m_size(other.m_size) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (m_handle != closed) ::CloseHandle(as_handle(m_handle));
    m_handle = std::exchange(other.m_handle, closed);
    m_size = other.m_size;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (m_handle != closed) ::CloseHandle(as_handle(m_handle));
}

Result<std::size_t> ReadableFile::read_some(std::span<char> buffer) {
  DWORD got = 0;
  // Same 1 GiB cap as write_all; a result of 0 means the end of the file.
  const DWORD length = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 30));
  if (!::ReadFile(as_handle(m_handle), buffer.data(), length, &got, nullptr)) return fail_system();
  return static_cast<std::size_t>(got);
}

// The content is written and flushed to the temporary before the rename, so the target holds
// either the old bytes or all of the new ones. Errors up to the rename name the temporary;
// rename_durably names the target.
Status write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temporary,
                            std::string_view bytes, FileAccess access) {
  const std::string what = win::display(temporary);
  auto file = WritableFile::for_path(temporary, WriteMode::replace, access);
  if (!file) return fail(what + ": " + file.error().text);
  // The braced list runs append, sync and finish in order before the loop checks any of them, so
  // the file is closed even after a failed write. The loop reports the first failure, and the
  // rename is then skipped, leaving the temporary in place.
  for (auto step : {file->append(bytes), file->sync(), file->finish()}) {
    if (!step) return fail(what + ": " + step.error().text);
  }
  return rename_durably(temporary, target);
}

// Unlike WritableFile, this opens without FILE_FLAG_OPEN_REPARSE_POINT and shares write access. An
// existing shared file keeps its rights; only owner_only narrows them.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  auto descriptor = win::owner_only_descriptor();
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES),
                                 access == FileAccess::owner_only ? descriptor->get() : nullptr, FALSE};
  announce_file_operation(FileOperation::open_for_writing, path);
  // Truncated in place, so the file keeps its identity for programs that hold it by name.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_system();
  // Read directly after CreateFileW, before any other call can change the last error.
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  // Closes the handle on every early return below.
  struct Closer {
    HANDLE handle;
    ~Closer() {
      if (handle != nullptr) ::CloseHandle(handle);
    }
  } closer{handle};
  // A file made before with wider rights is narrowed before any byte is written.
  if (existed && access == FileAccess::owner_only) {
    if (auto set = set_access(handle, access); !set) return set;
  }
  // The file pointer is at 0 right after the open, so this empties the file.
  if (!::SetEndOfFile(handle)) return fail_system();
  announce_file_operation(FileOperation::write, path);
  if (auto written = write_all(handle, bytes); !written) return written;
  // Disarmed so the explicit close below can report its own failure.
  closer.handle = nullptr;
  if (!::CloseHandle(handle)) return fail_system();
  return {};
}

// Each read asks for at most the smaller of 16384 and what is still allowed. With limit 4 and a
// 10-byte file, one read of 4 bytes ends the loop. With limit 0, nothing is read, but the open
// still reports folders and missing files.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto file = ReadableFile::for_path(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buffer[16384];
  while (content.size() < limit) {
    auto got = file->read_some(std::span(buffer, std::min(sizeof buffer, limit - content.size())));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    content.append(buffer, *got);
  }
  return content;
}

namespace {

enum class Folders { refused, removed };

// Removes what the path names, a folder only when `folders` allows it (else a link to a
// folder counts as a file): false when there is nothing of that name.
Result<bool> remove_named(const std::filesystem::path& path, Folders folders) {
  // Announced before anything is checked, so even an absent path is announced.
  announce_file_operation(FileOperation::remove, path);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    // An absent name or a missing parent is not an error: it returns false.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return fail_system(error);
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool removes_folders = folders == Folders::removed;
  // Without folder removal, a real folder is refused, but a folder that is a reparse point goes on
  // to DeleteFileW.
  if (!removes_folders && folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return fail("Is a directory");
  // Read as (removes_folders && folder). RemoveDirectoryW removes only an empty folder.
  if (removes_folders && folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) return true;
  const DWORD error = ::GetLastError();
  // The entry may vanish between the attribute check and the removal; that also returns false.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return fail_system(error);
}

}  // namespace

Result<bool> remove_file(const std::filesystem::path& path) { return remove_named(path, Folders::refused); }

Result<bool> remove_entry(const std::filesystem::path& path) { return remove_named(path, Folders::removed); }

// Unlike rename_durably, this does not wait for the move to reach the disk.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  announce_file_operation(FileOperation::rename, from, to);
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail_system();
  return {};
}

// Volume serial number plus the 64-bit file index. Links are followed and folders open, so two
// paths to the same file give equal identities. Any failure gives nothing.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL read = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  if (!read) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Windows runs a file as a program by its extension, not by a permission bit.
bool is_runnable(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  std::wstring extension = path.extension().native();
  // Lowercased, so "X.EXE" matches too; other extensions and folders named like programs are not
  // runnable.
  std::ranges::transform(extension, extension.begin(), [](wchar_t c) { return static_cast<wchar_t>(::towlower(c)); });
  return extension == L".exe" || extension == L".com";
}

Status sync_file(const std::filesystem::path& path) {
  announce_file_operation(FileOperation::sync, path);
  // Opened for writing because FlushFileBuffers needs write access.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return win::fail_last_error(win::display(path));
  const BOOL flushed = ::FlushFileBuffers(handle);
  // Saved before CloseHandle, which may overwrite the last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!flushed) return win::fail_code(win::display(path), error);
  return {};
}

Status sync_folder(const std::filesystem::path& folder) {
  // Only the announcement happens, so a listener still sees the folder flush in the sequence of
  // operations.
  announce_file_operation(FileOperation::folder_sync, folder);
  return {};
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  announce_file_operation(FileOperation::rename, from, to);
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been flushed to the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::fail_last_error(win::display(to));
  }
  return {};
}

}  // namespace tavoro::platform

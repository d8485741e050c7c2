// Linux: open/write/fsync/rename with the folder flushed after the rename; readers opened
// with O_NONBLOCK|O_NOFOLLOW and checked with fstat before any read.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/file_operations.h"
#include "platform/linux_support.h"

namespace tavoro::platform {

// write may take fewer bytes than asked; the rest goes on the next turn, and an interrupted call
// is retried. Empty input makes no call and succeeds.
Status posix::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// F_DUPFD_CLOEXEC gives the lowest free descriptor at or above lowest; the original is closed
// either way, and errno is restored after the close so a -1 result carries the dup's error.
// Example: fd 2 with lowest 3 comes back as 3 or higher.
int posix::move_above(int fd, int lowest) {
  if (fd >= lowest) return fd;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  const int error = errno;
  ::close(fd);
  errno = error;
  return copy;
}

namespace {
using posix::write_all;

// These are the rights passed to open, which the umask may narrow; the fchmod calls then set them
// exactly.
mode_t mode_of(FileAccess access) { return access == FileAccess::owner_only ? 0600 : 0644; }

// A bare file name has an empty parent, so "." makes the folder flush open the current folder
// instead.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

// The temporary is written, flushed and closed before the rename, so target names either its old
// content or the complete new one.
Status write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temporary,
                            std::string_view bytes, FileAccess access) {
  const mode_t mode = mode_of(access);
  announce_file_operation(FileOperation::open_for_writing, temporary);
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail_errno(temporary.string());
  // An older temporary file may carry wider rights; narrow them before any byte is written.
  if (access == FileAccess::owner_only && ::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_errno(temporary.string(), error);
  }
  announce_file_operation(FileOperation::write, temporary);
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail(temporary.string() + ": " + written.error().text);
  }
  announce_file_operation(FileOperation::sync, temporary);
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_errno(temporary.string(), error);
  }
  // The close's error is reported too, since a failed close can mean the content was not written.
  if (::close(fd) != 0) return fail_errno(temporary.string());
  // Errors from here on name the target, not the temporary.
  return rename_durably(temporary, target);
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  announce_file_operation(FileOperation::open_for_writing, path);
  // No O_NOFOLLOW and no temporary here: a link in the file's place is followed, and the content
  // is not flushed with fsync.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_of(access));
  if (fd < 0) return fail(system_message(errno));
  // A file made before with wider rights is narrowed before any byte is written.
  if (access == FileAccess::owner_only && ::fchmod(fd, mode_of(access)) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(system_message(error));
  }
  announce_file_operation(FileOperation::write, path);
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return fail(system_message(errno));
  return {};
}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, closed)), m_path(std::move(other.m_path)) {}

// The file this one held is closed first, and its close error is dropped.
WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    (void)finish();
    m_handle = std::exchange(other.m_handle, closed);
    m_path = std::move(other.m_path);
  }
  return *this;
}

WritableFile::~WritableFile() { (void)finish(); }

// create_new adds O_EXCL, so an existing name fails with "File exists"; replace truncates; append
// keeps the content and writes at the end.
Result<WritableFile> WritableFile::for_path(const std::filesystem::path& path, WriteMode mode, FileAccess access) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  switch (mode) {
    case WriteMode::create_new:
      flags |= O_EXCL;
      break;
    case WriteMode::replace:
      flags |= O_TRUNC;
      break;
    case WriteMode::append:
      flags |= O_APPEND;
      break;
  }
  announce_file_operation(FileOperation::open_for_writing, path);
  const int fd = ::open(path.c_str(), flags, mode_of(access));
  if (fd < 0) return fail(system_message(errno));
  // Owning the descriptor before fchmod means the failed return below closes it through the
  // destructor.
  WritableFile file(fd, path);
  // The umask or an older file may leave other rights; set them before any byte is written.
  if ((mode != WriteMode::append || access == FileAccess::owner_only) && ::fchmod(fd, mode_of(access)) != 0) {
    return fail(system_message(errno));
  }
  return file;
}

Status WritableFile::append(std::string_view bytes) {
  // A finished or moved-from file reports EBADF's message instead of writing.
  if (m_handle == closed) return fail(system_message(EBADF));
  announce_file_operation(FileOperation::write, m_path);
  return write_all(static_cast<int>(m_handle), bytes);
}

Status WritableFile::sync() {
  if (m_handle == closed) return fail(system_message(EBADF));
  announce_file_operation(FileOperation::sync, m_path);
  if (::fsync(static_cast<int>(m_handle)) != 0) return fail(system_message(errno));
  return {};
}

Status WritableFile::finish() {
  if (m_handle == closed) return {};
  // The handle is marked closed before close runs, so a failing close is never retried and the
  // destructor does nothing more.
  const int fd = static_cast<int>(std::exchange(m_handle, closed));
  if (::close(fd) != 0) return fail(system_message(errno));
  return {};
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, closed)), m_size(other.m_size) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (m_handle != closed) ::close(static_cast<int>(m_handle));
    m_handle = std::exchange(other.m_handle, closed);
    m_size = other.m_size;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (m_handle != closed) ::close(static_cast<int>(m_handle));
}

// O_NOFOLLOW makes a final link fail with ELOOP ("Too many levels of symbolic links"). The
// descriptor is owned at once, so each early return closes it, and fstat checks what was actually
// opened rather than the name again.
Result<ReadableFile> ReadableFile::for_path(const std::filesystem::path& path, FinalLink link) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for good.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(system_message(errno));
  ReadableFile file(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(system_message(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_message(EISDIR));
  // A FIFO, socket or device such as /dev/zero ends here.
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  // Regular files never block; clear the flag so that reads behave as usual.
  if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return fail(system_message(errno));
  // A negative size is clamped to 0.
  file.m_size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  return file;
}

Result<std::size_t> ReadableFile::read_some(std::span<char> buffer) {
  if (m_handle == closed) return fail(system_message(EBADF));
  while (true) {
    // An interrupted read is retried rather than reported.
    const ssize_t got = ::read(static_cast<int>(m_handle), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(system_message(errno));
  }
}

// Each read asks for no more than what is left of the limit: a ten-byte file with limit 4 gets one
// read of 4 bytes and returns "0123"; a limit of 0 reads nothing and returns an empty string.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto file = ReadableFile::for_path(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buffer[16384];
  while (content.size() < limit) {
    auto got = file->read_some(std::span<char>(buffer, std::min(sizeof buffer, limit - content.size())));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    content.append(buffer, *got);
  }
  return content;
}

Result<bool> remove_file(const std::filesystem::path& path) {
  announce_file_operation(FileOperation::remove, path);
  // unlink fails with EISDIR on a folder, which is reported, so folders are left in place.
  if (::unlink(path.c_str()) == 0) return true;
  // ENOTDIR covers a path through a file, such as a/b when a is a file.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(system_message(errno));
}

Result<bool> remove_entry(const std::filesystem::path& path) {
  announce_file_operation(FileOperation::remove, path);
  // remove takes a file or an empty folder; a folder with entries fails with the system's message.
  if (::remove(path.c_str()) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(system_message(errno));
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  announce_file_operation(FileOperation::rename, from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_message(errno));
  return {};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link and the folder it names have the same identity.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// access checks against the real user and group, not the effective ones.
bool is_runnable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

Status sync_file(const std::filesystem::path& path) {
  announce_file_operation(FileOperation::sync, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(path.string());
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(path.string(), error);
  return {};
}

Status sync_folder(const std::filesystem::path& folder) {
  announce_file_operation(FileOperation::folder_sync, folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(folder.string());
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(folder.string(), error);
  return {};
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  announce_file_operation(FileOperation::rename, from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(to.string());
  // The rename is done; a folder that cannot be flushed does not undo it.
  (void)sync_folder(folder_of(to));
  return {};
}

}  // namespace tavoro::platform

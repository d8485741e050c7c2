// Linux: open/write/fsync/rename with the folder flushed after the rename.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tavoro::platform {
namespace {

Status write_all(int fd, std::string_view bytes) {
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

mode_t mode_of(FileAccess access) { return access == FileAccess::owner_only ? 0600 : 0644; }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

Status write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& temporary,
                            std::string_view bytes, FileAccess access) {
  const mode_t mode = mode_of(access);
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail_errno(temporary.string());
  // An older temporary file may carry wider rights; narrow them before any byte is written.
  if (access == FileAccess::owner_only && ::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_errno(temporary.string(), error);
  }
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail(temporary.string() + ": " + written.error().text);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_errno(temporary.string(), error);
  }
  if (::close(fd) != 0) return fail_errno(temporary.string());
  return rename_durably(temporary, target);
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_of(access));
  if (fd < 0) return fail(system_message(errno));
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return fail(system_message(errno));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_message(errno));
  std::string content;
  char buffer[16384];
  while (content.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - content.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(system_message(error));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

Status sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(path.string());
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(path.string(), error);
  return {};
}

Status sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(folder.string());
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(folder.string(), error);
  return {};
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(to.string());
  // The rename is done; a folder that cannot be flushed does not undo it.
  (void)sync_folder(folder_of(to));
  return {};
}

}  // namespace tavoro::platform

// File helpers built on the backends' readable and writable files, the same on both systems.
#include "platform/file.h"

#include <vector>

namespace tavoro::platform {

Status copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to, FileAccess access) {
  auto source = ReadableFile::for_path(from, FinalLink::follow);
  if (!source) return std::unexpected(source.error());
  auto target = WritableFile::for_path(to, WriteMode::replace, access);
  if (!target) return std::unexpected(target.error());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto got = source->read_some(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto written = target->append(std::string_view(buffer.data(), *got)); !written) return written;
  }
  if (auto synced = target->sync(); !synced) return synced;
  return target->finish();
}

}  // namespace tavoro::platform

#include "data_folder/start_over.h"

#include <cerrno>

#include "common/log.h"
#include "common/text.h"
#include "platform/file.h"

namespace tavoro::data_folder {

bool apply_start_over(const DataFolderLayout& layout) {
  std::error_code code;
  (void)std::filesystem::status(layout.start_over, code);
  if (code) return false;
  const auto side_files = sqlite_side_files(layout.database);
  const std::filesystem::path removals[] = {
      layout.database, side_files.wal, side_files.shm, side_files.journal, layout.database_config, layout.cloud,
  };
  for (const auto& path : removals) {
    // Not found - the file, or a folder on its path - is the normal case and stays quiet.
    const auto removed = platform::remove_file(path);
    if (!removed) {
      log::warn(log::target::backend, "start over: could not remove {}: {}", text::path_for_log(path.string()),
                removed.error().text);
    } else if (*removed) {
      log::info(log::target::backend, "start over: removed {}", text::path_for_log(path.string()));
    }
  }
  if (const auto removed = platform::remove_file(layout.start_over); !removed || !*removed) {
    log::warn(log::target::backend, "start over: could not remove the marker: {}",
              removed ? system_message(ENOENT) : removed.error().text);
  }
  log::info(log::target::backend, "start over: this machine's own data was wiped; the wizard comes back");
  return true;
}

}  // namespace tavoro::data_folder

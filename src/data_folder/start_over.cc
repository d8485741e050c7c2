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
  // A restore cut short would otherwise put the wiped database back at the next launch.
  auto restoring = layout.database;
  restoring.replace_extension("sqlite3.restoring");
  auto restoring_part = restoring;
  restoring_part += ".part";
  const std::filesystem::path removals[] = {
      restoring,      restoring_part,     layout.database,        side_files.wal,
      side_files.shm, side_files.journal, layout.database_config, layout.cloud,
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
  // The wipe reaches the disk before the marker that asks for it goes, so a power cut never
  // keeps the marker's removal without the wipe's.
  (void)platform::sync_folder(layout.root);
  if (const auto removed = platform::remove_file(layout.start_over); !removed || !*removed) {
    log::warn(log::target::backend, "start over: could not remove the marker: {}",
              removed ? system_message(ENOENT) : removed.error().text);
  }
  (void)platform::sync_folder(layout.root);
  log::info(log::target::backend, "start over: this machine's own data was wiped; the wizard comes back");
  return true;
}

}  // namespace tavoro::data_folder

// Data folder layout, folder creation and the secret key.
#include "data_folder/data_folder.h"

#include "common/text.h"
#include "config/app_config.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace tavoro::data_folder {
namespace {

constexpr std::size_t secret_key_random_bytes = 64;
constexpr std::size_t secret_key_minimum_length = 32;
// A hand-written key is a line of text; anything larger is not a key, and reading it whole
// could exhaust the memory.
constexpr std::size_t secret_key_largest_file = 1 << 20;

Result<std::string> create_secret_key(const std::filesystem::path& secret_key_path) {
  auto bytes = platform::secure_random_bytes(secret_key_random_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  std::string key = text::to_lower_hex(*bytes);
  auto temporary = secret_key_path;
  temporary += ".tmp";
  // Owner-only from the first byte: no moment in which another user could read the key.
  if (auto written = platform::write_file_replacing(secret_key_path, temporary, key, platform::FileAccess::owner_only);
      !written) {
    return fail("could not create the secret key: " + written.error().text);
  }
  return key;
}

}  // namespace

DataFolderLayout data_folder_layout(const std::filesystem::path& root) {
  return DataFolderLayout{
      .root = root,
      .backups = root / "backups",
      .logs = root / "logs",
      .media = root / "media",
      .database = root / "pos.sqlite3",
      .secret_key = root / "secret_key",
      .manifest_seen = root / "manifest-seen.json",
      .machine_id = root / "machine-id",
      .database_config = root / "database.json",
      .start_over = root / "start-over",
      .cloud = root / "cloud.json",
      .updates = root / "updates",
  };
}

SqliteSideFiles sqlite_side_files(const std::filesystem::path& database) {
  const auto beside = [&](const char* suffix) { return std::filesystem::path(database).concat(suffix); };
  return SqliteSideFiles{.wal = beside("-wal"), .shm = beside("-shm"), .journal = beside("-journal")};
}

Result<std::filesystem::path> resolve_data_folder() {
  auto root = platform::user_data_root();
  if (!root) return std::unexpected(root.error());
  return *root / std::string(config::identifier);
}

Status create_data_folders(const DataFolderLayout& layout) {
  for (const auto* folder : {&layout.root, &layout.backups, &layout.logs, &layout.media}) {
    // The till's database, its snapshots and the database password belong to this user
    // alone, also in a folder an older version made.
    if (auto made = platform::create_private_folder(*folder); !made) {
      return fail("could not create " + folder->string() + ": " + made.error().text);
    }
  }
  return {};
}

Result<std::string> load_secret_key(const std::filesystem::path& secret_key_path) {
  std::error_code missing;
  if (!std::filesystem::exists(secret_key_path, missing)) return create_secret_key(secret_key_path);

  auto content = platform::read_file(secret_key_path, secret_key_largest_file + 1);
  if (!content) return fail("could not read " + secret_key_path.string() + ": " + content.error().text);
  if (content->size() > secret_key_largest_file) return fail("secret_key too large");
  if (!text::is_valid_utf8(*content)) return fail("secret_key is not valid UTF-8");
  const std::string_view key = text::trim_unicode_whitespace(*content);
  if (key.size() < secret_key_minimum_length) return fail("secret_key too short");
  return std::string(key);
}

}  // namespace tavoro::data_folder

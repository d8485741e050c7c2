// Each write protocol as the shell runs it, the ground it runs on, and what the next start must
// find whatever moment the run was ended at.
#include "tests/support/write_protocols.h"

#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "backup/snapshot.h"
#include "data_folder/data_folder.h"
#include "data_folder/database_choice.h"
#include "data_folder/start_over.h"
#include "manifest/manifest.h"
#include "manifest/sha256.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_folder.h"
#include "till_server/server_process.h"
#include "till_server/till_tools.h"
#include "update/update.h"

namespace tavoro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the entry's own status, so a dangling symbolic link still counts as present; the
// error_code form keeps it from throwing, and an entry whose status cannot be read counts as
// absent.
bool is_present(const fs::path& path) {
  std::error_code code;
  return fs::exists(fs::symlink_status(path, code));
}

// A small SQLite connection for laying out and reading databases.
class Database {
 public:
  // The default flags create a missing file. Whether the open worked is kept in m_opened, and the
  // destructor closes the handle either way.
  explicit Database(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    m_opened = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) == SQLITE_OK;
  }
  ~Database() { sqlite3_close_v2(m_db); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool opened() const { return m_opened; }
  sqlite3* handle() { return m_db; }
  // sqlite3_exec runs every statement in the string in turn and stops at the first that fails, so
  // one call can lay out a whole schema; false means some statement failed.
  bool run(const std::string& sql) { return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // The first column of the first row, or what went wrong.
  std::string value(const std::string& sql) {
    // Only the first statement of the text is prepared and stepped. For "SELECT count(*) FROM
    // sale;" on an empty table this gives "0", and a NULL column gives "".
    sqlite3_stmt* statement = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      result = std::string("error: ") + sqlite3_errmsg(m_db);
    } else if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      result = std::string("error: ") + sqlite3_errmsg(m_db);
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  sqlite3* m_db = nullptr;
  bool m_opened = false;
};

// Empty when the file is a whole database with sales in it, as a restore would open it.
std::string not_a_whole_database(const fs::path& path) {
  // Opened without SQLITE_OPEN_CREATE, so a missing snapshot is reported rather than made into a
  // new empty database.
  Database db(path, SQLITE_OPEN_READWRITE);
  if (!db.opened()) return path.filename().string() + " does not open";
  // integrity_check answers a single row "ok" when the file is sound; anything else is the first
  // problem it found.
  if (const auto check = db.value("PRAGMA integrity_check;"); check != "ok") {
    return path.filename().string() + " is damaged (" + check + ")";
  }
  const auto sales = db.value("SELECT count(*) FROM sale;");
  // A count that errors (no sale table) and a count of zero both fail, so an empty but well-formed
  // file is not taken for a whole copy.
  if (sales.starts_with("error") || sales == "0") return path.filename().string() + " holds no sales (" + sales + ")";
  return {};
}

// The page size is set before the table exists, so it takes effect. Each note is 200 zero-padded
// digits, so 200 rows fill roughly 40 KB of 1 KB pages. All inserts share one transaction.
void make_sales_database(const fs::path& path, int sales) {
  Database db(path);
  db.run("PRAGMA page_size=1024; CREATE TABLE sale(id INTEGER PRIMARY KEY, note TEXT); BEGIN;");
  for (int i = 0; i < sales; ++i) {
    db.run("INSERT INTO sale(note) VALUES (printf('%0200d', " + std::to_string(i) + "));");
  }
  db.run("COMMIT;");
}

// A missing or unreadable folder gives an empty list instead of an exception. The paths are
// sorted, so the order does not depend on the directory.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code code;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
    files.push_back(it->path());
  std::ranges::sort(files);
  return files;
}

// Only the extension counts, so files with any other ending are not taken as snapshots.
bool is_snapshot_name(const fs::path& path) { return path.extension() == ".sqlite3"; }

// --- first start -----------------------------------------------------------------------------

Protocol first_start() {
  // prepare does nothing, so each run starts from an empty root.
  return {
      .name = "first start (secret key)",
      .prepare = [](const fs::path&) {},
      .run =
          [](const fs::path& root) {
            // The results are ignored: the run may be ended at any point, and only what the check
            // finds afterwards matters.
            const auto layout = data_folder::data_folder_layout(root);
            (void)data_folder::create_data_folders(layout);
            (void)data_folder::load_secret_key(layout.secret_key);
          },
      .check = [](const fs::path& root) -> std::string {
        const auto layout = data_folder::data_folder_layout(root);
        // A key file that exists must hold exactly 128 lowercase hexadecimal characters. A short,
        // empty or torn file fails here before the next start is tried.
        if (is_present(layout.secret_key)) {
          const auto kept = read_file(layout.secret_key);
          const bool whole = kept.size() == 128 && std::ranges::all_of(kept, [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
          if (!whole) return "secret_key holds " + std::to_string(kept.size()) + " bytes that are not a whole key";
        }
        if (auto created = data_folder::create_data_folders(layout); !created) {
          return "the next start cannot create the folders: " + created.error().text;
        }
        // The key is loaded twice as two starts would load it. Both loads must succeed and agree,
        // so a key made anew on each start fails.
        const auto key = data_folder::load_secret_key(layout.secret_key);
        if (!key) return "the next start cannot read the secret key: " + key.error().text;
        const auto again = data_folder::load_secret_key(layout.secret_key);
        if (!again || *again != *key) return "the key changes from one start to the next";
        return {};
      },
  };
}

// --- database.json ---------------------------------------------------------------------------

Protocol local_database_choice() {
  // The check compares whole file contents byte for byte. Only the complete old or the complete
  // new choice passes; a missing file reads as "<missing>" and fails too.
  static const std::string server_choice = R"({"mode": "network", "host": "db1", "port": 5432})";
  static const std::string local_choice = R"({"mode": "local"})";
  return {
      .name = "database.json (use_local_database)",
      .prepare = [](const fs::path& root) { write_file(root / "database.json", server_choice); },
      .run = [](const fs::path& root) { (void)data_folder::write_local_choice(root / "database.json"); },
      .check = [](const fs::path& root) -> std::string {
        const auto path = root / "database.json";
        const auto content = is_present(path) ? read_file(path) : std::string("<missing>");
        if (content != server_choice && content != local_choice) {
          return "database.json holds neither the old nor the new choice: \"" + content + "\"";
        }
        return {};
      },
  };
}

// --- the anti-rollback mark ------------------------------------------------------------------

Protocol anti_rollback_mark() {
  // The mark starts at 2026-01-01 and the run moves it to 2026-06-01. The check accepts either of
  // them, but not an unreadable mark or one dated before the old one.
  static const std::string old_mark = R"({"published_at":"2026-01-01T00:00:00Z","version":"0.5.9"})";
  return {
      .name = "manifest-seen.json (anti-rollback mark)",
      .prepare = [](const fs::path& root) { write_file(root / "manifest-seen.json", old_mark); },
      .run =
          [](const fs::path& root) {
            manifest::Manifest accepted;
            accepted.published_at = manifest::parse_rfc3339("2026-06-01T12:00:00Z").value();
            accepted.version = manifest::parse_semver("0.6.0").value();
            (void)manifest::save_mark(root / "manifest-seen.json", accepted);
          },
      .check = [](const fs::path& root) -> std::string {
        const auto mark = manifest::load_mark(root / "manifest-seen.json");
        if (!mark) return "the mark cannot be read";
        const auto before = manifest::parse_rfc3339("2026-01-01T00:00:00Z").value();
        if (manifest::to_instant(mark->published_at) < manifest::to_instant(before)) return "the mark went back";
        return {};
      },
  };
}

// --- the token-store record ------------------------------------------------------------------

Protocol token_store_record() {
  // An absent record passes, since the decision may not have been written yet. A record that
  // exists must read exactly "file\n".
  return {
      .name = "token-store record",
      .prepare = [](const fs::path&) {},
      .run =
          [](const fs::path& root) {
            (void)till_server::decide_token_store(root, [] { return platform::SecretStore::file; });
          },
      .check = [](const fs::path& root) -> std::string {
        const auto record = till_server::token_store_record(root);
        if (is_present(record) && read_file(record) != "file\n") {
          return "the record holds \"" + read_file(record) + "\"";
        }
        return {};
      },
  };
}

// --- the kept fault log ----------------------------------------------------------------------

std::string repeated(std::string_view line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// The current log is 88,000 bytes against the kept one's 3,000, so a copy cut short matches
// neither and fails the check. The check wants one whole log or the other.
Protocol kept_fault_log() {
  static const std::string earlier_fault = repeated("the earlier fault's own words\n", 100);
  static const std::string this_fault = repeated("this fault's own words\n", 4000);
  return {
      .name = "kept fault log",
      .prepare =
          [](const fs::path& root) {
            fs::create_directories(root / "logs");
            write_file(root / "logs" / "daphne.log", this_fault);
            write_file(root / "logs" / "daphne-fault.log", earlier_fault);
          },
      .run = [](const fs::path& root) { (void)till_server::keep_server_log_of_fault(root / "logs"); },
      .check = [](const fs::path& root) -> std::string {
        const auto kept = read_file(root / "logs" / "daphne-fault.log");
        if (kept != earlier_fault && kept != this_fault) {
          return "daphne-fault.log holds " + std::to_string(kept.size()) + " bytes of neither fault";
        }
        return {};
      },
  };
}

// --- start over ------------------------------------------------------------------------------

Protocol start_over() {
  // Files with their exact contents that start over must leave alone, including a snapshot under
  // backups and a file under media.
  static const std::pair<const char*, const char*> survivors[] = {
      {"secret_key", "a key the start over keeps, written by hand for the test"},
      {"manifest-seen.json", R"({"published_at":"2026-01-01T00:00:00Z","version":"0.5.9"})"},
      {"backups/0.5.9-20260101T000000Z.sqlite3", "a snapshot"},
      {"media/logo.png", "a picture"},
  };
  // Files start over must remove; each is written holding its own name, so a survivor is easy to
  // spot.
  static const char* const wiped[] = {"pos.sqlite3", "pos.sqlite3-wal",       "pos.sqlite3-shm", "database.json",
                                      "cloud.json",  "pos.sqlite3.restoring", "start-over"};
  return {
      .name = "start over",
      .prepare =
          [](const fs::path& root) {
            fs::create_directories(root / "backups");
            fs::create_directories(root / "media");
            for (const auto& [name, content] : survivors) write_file(root / name, content);
            for (const char* name : wiped) write_file(root / name, std::string("wiped: ") + name);
          },
      .run = [](const fs::path& root) { (void)data_folder::apply_start_over(data_folder::data_folder_layout(root)); },
      .check = [](const fs::path& root) -> std::string {
        (void)data_folder::apply_start_over(data_folder::data_folder_layout(root));
        for (const char* name : wiped) {
          if (is_present(root / name)) return std::string(name) + " survived the next start's start over";
        }
        for (const auto& [name, content] : survivors) {
          if (!is_present(root / name) || read_file(root / name) != content) return std::string(name) + " was touched";
        }
        return {};
      },
  };
}

// --- snapshot and pruning --------------------------------------------------------------------

constexpr int sales_in_the_database = 200;
// Eight pages per step with no pause, so copying the roughly 40-page database takes several steps
// that the run can be ended between.
const backup::SnapshotPacing small_steps{.pages_per_step = 8, .pause = 0ms};

// prepare lays down five older snapshots with one sale each. day 3, for example, gives
// 0.5.8-20250103T000000Z.sqlite3, so they sort by date.
Protocol snapshot_and_pruning() {
  return {
      .name = "snapshot and pruning",
      .prepare =
          [](const fs::path& root) {
            make_sales_database(root / "pos.sqlite3", sales_in_the_database);
            fs::create_directories(root / "backups");
            for (int day = 1; day <= 5; ++day) {
              make_sales_database(root / "backups" / ("0.5.8-2025010" + std::to_string(day) + "T000000Z.sqlite3"), 1);
            }
          },
      .run =
          [](const fs::path& root) {
            (void)backup::take_snapshot(root / "pos.sqlite3", root / "backups", "0.6.0", small_steps);
          },
      .check = [](const fs::path& root) -> std::string {
        const auto backups = root / "backups";
        std::size_t whole = 0;
        for (const auto& file : files_in(backups)) {
          // Files without the .sqlite3 ending are skipped here; the second loop fails on any that
          // are still there after the next snapshot.
          if (!is_snapshot_name(file)) continue;
          if (auto wrong = not_a_whole_database(file); !wrong.empty()) return "after the crash " + wrong;
          ++whole;
        }
        // The crashed snapshot may or may not have been added, so at least the five prepared ones
        // must still be whole.
        if (whole < 5) return "only " + std::to_string(whole) + " whole snapshots are left of 5";
        const auto next = backup::take_snapshot(root / "pos.sqlite3", backups, "0.6.1", small_steps);
        // A call that succeeds but yields a false or empty value still counts as a failure and is
        // reported as "none".
        if (!next || !*next) return "the next snapshot fails: " + (next ? std::string("none") : next.error().text);
        whole = 0;
        for (const auto& file : files_in(backups)) {
          if (!is_snapshot_name(file)) return "the next snapshot leaves " + file.filename().string();
          if (auto wrong = not_a_whole_database(file); !wrong.empty()) return "after the next snapshot " + wrong;
          ++whole;
        }
        // After a full snapshot the check demands exactly five snapshots, so pruning must have run
        // to the end.
        if (whole != 5) return "the next snapshot leaves " + std::to_string(whole) + " snapshots, not 5";
        return {};
      },
  };
}

// --- restore after a failed migration --------------------------------------------------------

Protocol restore_after_failed_migration() {
  // prepare checkpoints 'stale' into the file itself and then leaves the update to 'old' only in
  // the write-ahead log. A restore that loses or mismatches that log would surface 'stale'.
  return {
      .name = "restore after a failed migration",
      .prepare =
          [](const fs::path& root) {
            // What the failed migration left: its last committed state only in the log, the
            // file itself older.
            {
              // The block scope closes this connection before the snapshot is made, leaving the
              // -wal file behind.
              Database db(root / "pos.sqlite3");
              db.run(
                  "PRAGMA journal_mode=WAL; CREATE TABLE sale(id INTEGER PRIMARY KEY, note TEXT);"
                  "INSERT INTO sale(note) VALUES ('stale'); PRAGMA wal_checkpoint(TRUNCATE);");
              // Without this, closing the last connection would checkpoint 'old' into the main
              // file and remove the log, and the case would not arise.
              sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
              db.run("UPDATE sale SET note = 'old';");
            }
            fs::create_directories(root / "backups");
            Database snapshot(root / "backups" / "0.5.9-20260101T000000Z.sqlite3");
            snapshot.run(
                "CREATE TABLE sale(id INTEGER PRIMARY KEY, note TEXT); INSERT INTO sale(note) VALUES ('snap');");
          },
      .run =
          [](const fs::path& root) {
            (void)backup::restore_snapshot(root / "backups" / "0.5.9-20260101T000000Z.sqlite3", root / "pos.sqlite3");
          },
      .check = [](const fs::path& root) -> std::string {
        // The check first takes a snapshot as the next start does, so pos.sqlite3 must open and
        // copy in whatever state the run left it.
        const auto next = backup::take_snapshot(root / "pos.sqlite3", root / "backups", "0.6.1", small_steps);
        if (!next) return "the next start's snapshot fails: " + next.error().text;
        {
          Database db(root / "pos.sqlite3", SQLITE_OPEN_READWRITE);
          if (const auto check = db.value("PRAGMA integrity_check;"); check != "ok") return "pos.sqlite3 is damaged";
          const auto note = db.value("SELECT note FROM sale;");
          // 'old' means the restore had not replaced the database and its log still applies;
          // 'snap' means it had. Anything else, 'stale' included, fails.
          if (note != "old" && note != "snap") {
            return "pos.sqlite3 is neither the old database nor the snapshot: " + note;
          }
        }
        // Neither of the restore's working files may be left after the next start.
        for (const char* leftover : {"pos.sqlite3.restoring", "pos.sqlite3.restoring.part"}) {
          if (is_present(root / leftover)) return std::string(leftover) + " is left";
        }
        return {};
      },
  };
}

}  // namespace

// --- the update download ---------------------------------------------------------------------

struct WriteProtocols::Download {
  // Members initialise in declaration order: the folder comes first because the authority is made
  // inside it. The server is started in the constructor body, after the installer is written.
  TempFolder folder;
  update::testing::TestAuthority authority = update::testing::make_test_authority(folder / "authority");
  // 96 KiB of pseudo-random bytes from a fixed seed, so every campaign serves the same installer.
  std::string installer = [] {
    std::mt19937 random(31);
    std::string bytes(96 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }();
  std::unique_ptr<update::testing::HttpsServer> server;

  // The installer is written under served before the server starts serving that folder.
  Download() {
    fs::create_directories(folder / "served");
    write_file(folder / "served" / "installer.bin", installer);
    server = std::make_unique<update::testing::HttpsServer>(authority, folder / "served");
  }

  // Size and SHA-256 come from the bytes being served, so only a complete, unaltered download
  // verifies.
  manifest::Offer offer() const {
    manifest::Sha256 sha256;
    sha256.update(installer);
    return manifest::Offer{"1.4.0", server->url("/files/installer.bin"), sha256.hex(), installer.size(), true};
  }
  // Only the test authority's certificate file is set; every limit keeps its default.
  update::HttpSettings http() const {
    update::HttpSettings settings;
    settings.ca_file = authority.ca_file;
    return settings;
  }

  // The lambdas capture this, so they are valid only while this Download lives, and WriteProtocols
  // keeps it for as long as its protocols.
  Protocol protocol() const {
    return {
        .name = "update download",
        .prepare =
            [](const fs::path& root) {
              fs::create_directories(root / "updates");
              // An older installer sits in the updates folder and the check does not look at it.
              write_file(root / "updates" / update::installer_name("1.3.0"), "an older installer");
            },
        .run = [this](const fs::path& root) { (void)update::download_update(offer(), root / "updates", http()); },
        .check = [this](const fs::path& root) -> std::string {
          const auto target = root / "updates" / update::installer_name("1.4.0");
          // A file under the final installer name must be the whole installer; a partial one under
          // that name fails.
          if (is_present(target) && read_file(target) != installer)
            return "a damaged installer has the installer's name";
          // A second download must succeed and deliver exactly the served bytes, whatever the
          // interrupted run left behind.
          const auto next = update::download_update(offer(), root / "updates", http());
          if (!next) return "the next download fails: " + next.error().text;
          if (read_file(next->installer) != installer) return "the next start takes a damaged installer as verified";
          return {};
        },
    };
  }
};

// m_download is built in the initialiser list before the body calls protocol(), whose lambdas keep
// a pointer to that Download.
WriteProtocols::WriteProtocols() : m_download(std::make_unique<Download>()) {
  m_protocols = {first_start(),        local_database_choice(), anti_rollback_mark(),
                 token_store_record(), kept_fault_log(),        m_download->protocol(),
                 start_over(),         snapshot_and_pruning(),  restore_after_failed_migration()};
}

// Defined here, where Download is a complete type, because the unique_ptr's deleter needs the full
// definition.
WriteProtocols::~WriteProtocols() = default;

}  // namespace tavoro::testing

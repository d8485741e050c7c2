// Helpers of the snapshot tests: a small SQLite connection, quick pacing, and the fixture of
// tests that need SQLite, which skip them where the system has none (a Windows before 10).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backup/snapshot.h"
#include "platform/system_library.h"

namespace tavoro::backup::test {

using namespace std::chrono_literals;

// SQLite takes file names in UTF-8.
inline std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A small SQLite helper for the tests: runs statements, reads one text value.
class Db {
 public:
  explicit Db(const std::filesystem::path& path) { sqlite3_open(utf8(path).c_str(), &m_db); }
  ~Db() { sqlite3_close_v2(m_db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }
  std::string value(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string result = "<error>";
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  sqlite3* m_db = nullptr;
};

inline constexpr SnapshotPacing quick{.pages_per_step = 256, .pause = 1ms};

class WithSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto ready = platform::sqlite_library(); !ready) {
      GTEST_SKIP() << "this system has no SQLite: " << ready.error().text;
    }
  }
};

}  // namespace tavoro::backup::test

// Finding the newest PostgreSQL client's pg_dump among the version folders.
#include "platform/postgresql_client.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

// A folder that fails part way through being read (a disk error): std::filesystem reads folders
// with readdir, which this test program replaces by one that fails with EIO on the call numbered
// `failing_readdir_call` (counting down; 0 never fails).
namespace {
std::atomic<int> failing_readdir_call{0};
}

extern "C" dirent* readdir(DIR* folder) {
  using Readdir = dirent* (*)(DIR*);
  static const auto system_readdir = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (failing_readdir_call > 0 && --failing_readdir_call == 0) {
    errno = EIO;
    return nullptr;
  }
  return system_readdir(folder);
}

namespace tavoro::platform {
namespace {

using testing::TempFolder;

// What installed_pg_dump finds; a failure to read the folder fails the test.
std::optional<std::filesystem::path> found_in(const std::filesystem::path& versions) {
  const auto found = installed_pg_dump(versions);
  if (!found) {
    ADD_FAILURE() << found.error().text;
    return std::nullopt;
  }
  return *found;
}

void add_program(const std::filesystem::path& program, bool executable = true) {
  std::filesystem::create_directories(program.parent_path());
  testing::write_file(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), executable ? 0755 : 0644);
}

TEST(InstalledPgDump, the_highest_version_with_a_pg_dump_is_chosen) {
  TempFolder versions;
  add_program(versions / "9.6/bin/pg_dump");
  add_program(versions / "13/bin/pg_dump");
  add_program(versions / "15/bin/pg_dump");
  add_program(versions / "100/bin/psql");           // a server without the client
  add_program(versions / "16/bin/pg_dump", false);  // not runnable
  add_program(versions / "latest/bin/pg_dump");     // not a version
  add_program(versions / "17beta1/bin/pg_dump");    // not a version
  EXPECT_EQ(found_in(versions.path()), versions / "15/bin/pg_dump");
}

TEST(InstalledPgDump, versions_compare_by_number_not_by_text) {
  TempFolder versions;
  add_program(versions / "9.6/bin/pg_dump");
  add_program(versions / "10/bin/pg_dump");
  EXPECT_EQ(found_in(versions.path()), versions / "10/bin/pg_dump");
}

TEST(InstalledPgDump, no_client_installed_gives_none) {
  TempFolder versions;
  EXPECT_EQ(found_in(versions.path()), std::nullopt);
  EXPECT_EQ(found_in(versions / "missing"), std::nullopt);
}

TEST(InstalledPgDump, a_folder_that_cannot_be_read_is_an_error_with_its_reason) {
  TempFolder versions;
  for (const auto* version : {"13", "14", "15"}) add_program(versions / version / "bin/pg_dump");
  testing::write_file(versions / "file", "");
  struct Case {
    std::filesystem::path folder;
    int failing_call;
    std::string error;
  };
  // "." and ".." are skipped while the first entry is found: the fourth call is past it.
  const Case cases[] = {
      {versions / "file", 0, "could not read " + (versions / "file").string() + ": Not a directory"},
      {versions.path(), 1, "could not read " + versions.path().string() + ": Input/output error"},
      {versions.path(), 4, "could not read " + versions.path().string() + ": Input/output error"},
  };
  for (const auto& c : cases) {
    failing_readdir_call = c.failing_call;
    const auto found = installed_pg_dump(c.folder);
    failing_readdir_call = 0;
    ASSERT_FALSE(found) << c.failing_call;
    EXPECT_EQ(found.error().text, c.error);
  }
}

}  // namespace
}  // namespace tavoro::platform

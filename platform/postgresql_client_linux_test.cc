// Finding the newest PostgreSQL client's pg_dump among the version folders.
#include "platform/postgresql_client.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::platform {
namespace {

using testing::TempFolder;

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
  add_program(versions / "100/bin/psql");                // a server without the client
  add_program(versions / "16/bin/pg_dump", false);       // not runnable
  add_program(versions / "latest/bin/pg_dump");          // not a version
  add_program(versions / "17beta1/bin/pg_dump");         // not a version
  EXPECT_EQ(installed_pg_dump(versions.path()), versions / "15/bin/pg_dump");
}

TEST(InstalledPgDump, versions_compare_by_number_not_by_text) {
  TempFolder versions;
  add_program(versions / "9.6/bin/pg_dump");
  add_program(versions / "10/bin/pg_dump");
  EXPECT_EQ(installed_pg_dump(versions.path()), versions / "10/bin/pg_dump");
}

TEST(InstalledPgDump, no_client_installed_gives_none) {
  TempFolder versions;
  EXPECT_EQ(installed_pg_dump(versions.path()), std::nullopt);
  EXPECT_EQ(installed_pg_dump(versions / "missing"), std::nullopt);
}

}  // namespace
}  // namespace tavoro::platform

// The mark file's Linux specifics: FIFOs, the file mode and the system's error text.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "tests/support/temp_folder.h"

namespace tavoro::manifest {
namespace {

Manifest manifest_at(const char* published_at) {
  Manifest manifest;
  manifest.version = parse_semver("1.4.0").value();
  manifest.published_at = parse_rfc3339(published_at).value();
  return manifest;
}

TEST(MarkFileOnLinux, a_fifo_reads_as_no_mark_at_once) {
  testing::TempFolder folder;
  // Nobody ever writes into the FIFO: a reader that opened it as a file would wait for good.
  ASSERT_EQ(::mkfifo((folder / "manifest-seen.json").c_str(), 0600), 0);
  EXPECT_FALSE(load_mark(folder / "manifest-seen.json"));
}

TEST(MarkFileOnLinux, is_readable_and_writable_by_its_owner_only) {
  testing::TempFolder folder;
  ASSERT_TRUE(save_mark(folder / "manifest-seen.json", manifest_at("2030-02-01T09:00:00Z")));
  EXPECT_EQ(std::filesystem::status(folder / "manifest-seen.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(MarkFileOnLinux, a_failed_write_gives_the_path_and_the_systems_reason) {
  testing::TempFolder folder;
  auto saved = save_mark(folder / "gone" / "manifest-seen.json", manifest_at("2030-02-01T09:00:00Z"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, (folder / "gone" / "manifest-seen.tmp").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tavoro::manifest

/*
 * Checks the Windows file layer against real files in a temporary folder. It covers: replacement
 * through a temporary, how owner-only and shared rights are set on new and existing files,
 * appending, the bounded reader, what removal reports, and file identity and runnability. Reading
 * and writing in setup go through the test helpers, while the calls under test use the platform
 * functions.
 */
#include "platform/file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"
#include "tests/support/windows_rights.h"

namespace tavoro::platform {
namespace {

using tavoro::testing::owner_only;
using tavoro::testing::read_file;
using tavoro::testing::TempFolder;
using tavoro::testing::write_file;

TEST(WindowsFiles, replacing_writes_through_the_temporary_and_renames_over_the_target) {
  TempFolder folder;
  // The target exists with other content, so the rename must replace it.
  write_file(folder / "secret_key", "old");
  ASSERT_TRUE(
      write_file_replacing(folder / "secret_key", folder / "secret_key.tmp", "new key", FileAccess::owner_only));
  EXPECT_EQ(read_file(folder / "secret_key"), "new key");
  // The rename leaves no temporary behind.
  EXPECT_FALSE(std::filesystem::exists(folder / "secret_key.tmp"));
  EXPECT_TRUE(owner_only(folder / "secret_key"));
}

TEST(WindowsFiles, an_owner_only_file_is_narrowed_and_a_shared_one_inherits_its_folders_rights) {
  TempFolder folder;
  write_file(folder / "old", "wide");
  {
    // Replacing an existing file that carries inherited rights must narrow it to the owner.
    auto file = WritableFile::for_path(folder / "old", WriteMode::replace, FileAccess::owner_only);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->append("narrow"));
    ASSERT_TRUE(file->finish());
  }
  EXPECT_TRUE(owner_only(folder / "old"));
  EXPECT_EQ(read_file(folder / "old"), "narrow");
  {
    // Opening with shared access resets the rights even though nothing is written.
    auto file = WritableFile::for_path(folder / "old", WriteMode::replace, FileAccess::shared);
    ASSERT_TRUE(file) << file.error().text;
  }
  EXPECT_FALSE(owner_only(folder / "old"));
  // create_new refuses a name that already exists.
  EXPECT_FALSE(WritableFile::for_path(folder / "old", WriteMode::create_new, FileAccess::shared));
  // A new file gets its owner-only rights from the creation attributes, not from set_access.
  ASSERT_TRUE(write_file_in_place(folder / "database.json", "{}", FileAccess::owner_only));
  EXPECT_TRUE(owner_only(folder / "database.json"));
}

TEST(WindowsFiles, appending_keeps_what_is_there) {
  TempFolder folder;
  write_file(folder / "log", "one\n");
  auto file = WritableFile::for_path(folder / "log", WriteMode::append, FileAccess::shared);
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(file->append("two\n"));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->finish());
  EXPECT_EQ(read_file(folder / "log"), "one\ntwo\n");
}

TEST(WindowsFiles, the_bounded_reader_stops_at_its_limit_and_refuses_folders) {
  TempFolder folder;
  // Ten bytes, so a limit of 4 cuts the content short and a limit of 100 reads it all.
  write_file(folder / "data", "0123456789");
  auto head = platform::read_file(folder / "data", 4);
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(*head, "0123");
  auto all = platform::read_file(folder / "data", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "0123456789");
  std::filesystem::create_directory(folder / "folder");
  auto from_folder = platform::read_file(folder / "folder", 100);
  ASSERT_FALSE(from_folder);
  // A folder opens for reading, then is refused by its directory attribute.
  EXPECT_EQ(from_folder.error().text, "Is a directory");
  EXPECT_FALSE(platform::read_file(folder / "missing", 100));
  // NUL opens, but fails the disk-file check.
  EXPECT_FALSE(platform::read_file(L"NUL", 100)) << "a device is not a regular file";
}

TEST(WindowsFiles, remove_file_tells_removed_from_absent_and_leaves_folders) {
  TempFolder folder;
  write_file(folder / "file", "x");
  std::filesystem::create_directory(folder / "folder");
  // The same file twice: first removed (true), then absent (false). A missing parent also gives
  // false, not an error.
  for (const auto& [path, removed] :
       {std::pair{folder / "file", true}, {folder / "file", false}, {folder / "nowhere" / "file", false}}) {
    auto result = remove_file(path);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, removed);
  }
  // A real folder is refused and left standing.
  EXPECT_FALSE(remove_file(folder / "folder"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "folder"));
}

TEST(WindowsFiles, one_file_has_one_identity_whatever_path_reaches_it) {
  TempFolder folder;
  write_file(folder / "file", "x");
  write_file(folder / "other", "y");
  std::filesystem::create_directory(folder / "sub");
  const auto direct = file_identity(folder / "file");
  ASSERT_TRUE(direct);
  // The path through "sub" and ".." reaches the same file, so the identity matches.
  EXPECT_EQ(file_identity(folder / "sub" / ".." / "file"), direct);
  EXPECT_NE(file_identity(folder / "other"), direct);
  EXPECT_FALSE(file_identity(folder / "missing"));
  // Relies on the system's own program being at that path.
  EXPECT_TRUE(is_runnable(std::filesystem::path(L"C:\\windows\\system32\\cmd.exe")));
  // A file without a program extension is not runnable.
  EXPECT_FALSE(is_runnable(folder / "file"));
}

}  // namespace
}  // namespace tavoro::platform

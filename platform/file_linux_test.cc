/*
 * Tests the Linux file layer on real files in a fresh temporary folder per test: the bounded
 * reader, refusals of FIFOs, folders, links and missing names with their exact messages, the
 * rights each write mode leaves, that writers never pass through a link, how remove_file reports
 * absence, and file identity through links.
 */
#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tavoro::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder from mkdtemp, removed with everything in it afterwards; put,
// content and rights use the standard streams and filesystem calls, not the code under test.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tavoro-file-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    m_folder = name;
  }
  void TearDown() override { fs::remove_all(m_folder); }

  fs::path at(std::string_view name) const { return m_folder / name; }
  void put(std::string_view name, std::string_view bytes) const { std::ofstream(at(name), std::ios::binary) << bytes; }
  std::string content(std::string_view name) const {
    std::ifstream in(at(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::perms rights(std::string_view name) const { return fs::status(at(name)).permissions(); }

  fs::path m_folder;
};

constexpr auto owner_read_write = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(Files, the_bounded_reader_stops_at_its_limit) {
  put("file", "0123456789");
  EXPECT_EQ(read_file(at("file"), 4).value(), "0123");
  EXPECT_EQ(read_file(at("file"), 100).value(), "0123456789");
}

TEST_F(Files, the_reader_refuses_what_is_not_a_regular_file_without_waiting) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("folder"));
  put("target", "text");
  fs::create_symlink(at("target"), at("link"));
  // Each message is the system's text for the failure except the FIFO's own one; the link fails
  // because read_file refuses a final link.
  const std::pair<const char*, const char*> refusals[] = {
      {"fifo", "not a regular file"},
      {"folder", "Is a directory"},
      {"link", "Too many levels of symbolic links"},
      {"missing", "No such file or directory"},
  };
  for (const auto& [name, text] : refusals) {
    const auto read = read_file(at(name), 100);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().text, text) << name;
  }
  auto followed = ReadableFile::for_path(at("link"), FinalLink::follow);
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->size(), 4u);
  // /dev/zero is a character device, so it is refused even with links followed.
  EXPECT_FALSE(ReadableFile::for_path("/dev/zero", FinalLink::follow)) << "a device never ends";
}

TEST_F(Files, a_writable_file_is_created_replaced_or_appended_with_exactly_its_rights) {
  {
    auto file = WritableFile::for_path(at("new"), WriteMode::create_new, FileAccess::owner_only);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->append("one"));
    ASSERT_TRUE(file->sync());
    ASSERT_TRUE(file->finish());
    EXPECT_FALSE(file->is_open());
  }
  EXPECT_EQ(content("new"), "one");
  EXPECT_EQ(rights("new"), owner_read_write);
  // create_new on a name that now exists fails with EEXIST's message.
  const auto again = WritableFile::for_path(at("new"), WriteMode::create_new, FileAccess::owner_only);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "File exists");

  put("old", "older and longer");
  // The old file starts with every right, execute included, so the check below shows that replace
  // narrows it to 0600 at once.
  fs::permissions(at("old"), fs::perms::all);
  {
    auto file = WritableFile::for_path(at("old"), WriteMode::replace, FileAccess::owner_only);
    ASSERT_TRUE(file);
    EXPECT_EQ(rights("old"), owner_read_write) << "narrowed before any byte is written";
    ASSERT_TRUE(file->append("new"));
  }  // closed by the destructor
  EXPECT_EQ(content("old"), "new");

  {
    // Shared append keeps the 0600 rights left by the replace and writes after the existing bytes.
    auto file = WritableFile::for_path(at("old"), WriteMode::append, FileAccess::shared);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(" and more"));
  }
  EXPECT_EQ(content("old"), "new and more");

  {
    auto file = WritableFile::for_path(at("public"), WriteMode::create_new, FileAccess::shared);
    ASSERT_TRUE(file);
  }
  // Shared access gives exactly 0644 whatever the umask, because for_path sets the rights after
  // opening.
  EXPECT_EQ(rights("public"), owner_read_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(Files, a_writable_file_never_goes_through_a_link_in_its_place) {
  put("target", "untouched");
  fs::create_symlink(at("target"), at("link"));
  // All three modes refuse the link, and the target keeps its content.
  for (const auto mode : {WriteMode::create_new, WriteMode::replace, WriteMode::append}) {
    EXPECT_FALSE(WritableFile::for_path(at("link"), mode, FileAccess::owner_only));
  }
  EXPECT_EQ(content("target"), "untouched");
}

TEST_F(Files, remove_file_tells_removed_from_absent_and_leaves_folders) {
  put("file", "x");
  EXPECT_EQ(remove_file(at("file")).value_or(false), true);
  EXPECT_EQ(remove_file(at("file")).value_or(true), false);
  // A missing folder on the path counts as absent (false), not as an error.
  EXPECT_EQ(remove_file(at("no/such/file")).value_or(true), false);
  fs::create_directory(at("folder"));
  const auto folder = remove_file(at("folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "Is a directory");
  EXPECT_TRUE(fs::is_directory(at("folder")));
}

TEST_F(Files, a_folder_reached_through_a_link_has_the_same_identity) {
  fs::create_directory(at("folder"));
  fs::create_directory(at("other"));
  fs::create_directory_symlink(at("folder"), at("link"));
  // The identity is taken through stat, which follows the link.
  EXPECT_EQ(file_identity(at("link")), file_identity(at("folder")));
  EXPECT_NE(file_identity(at("other")), file_identity(at("folder")));
  EXPECT_FALSE(file_identity(at("missing")));
}

}  // namespace
}  // namespace tavoro::platform

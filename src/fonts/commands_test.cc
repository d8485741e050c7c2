// The two font commands over real folders, the cache between them, base64 and the worker.
#include "fonts/commands.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "fonts/unicode_case.h"
#include "tests/support/font_scan_fixture.h"

namespace tavoro::fonts {
namespace {

using namespace test;
namespace fs = std::filesystem;

class FontCommands : public ::testing::Test {
 protected:
  // Each scan lists only the fixture's temporary "fonts" folder, so system fonts never appear;
  // m_root is declared before m_catalogue and is therefore built first.
  FontCommands() : m_catalogue([this] { return std::vector<fs::path>{folder()}; }) {}

  fs::path folder() const { return m_root / "fonts"; }
  void put(std::string_view name, const Bytes& bytes) { write_bytes(folder() / name, bytes); }

  // The file objects as "name:data-length" and the decoded bytes by name.
  static std::vector<std::string> names_of(const Json& files) {
    std::vector<std::string> names;
    // The names keep the order in which the command sent the files, which the tests compare with
    // the expected weight order.
    for (const auto& file : files) names.push_back(file["name"].get<std::string>());
    return names;
  }

  TempFolder m_root;
  FontCatalogue m_catalogue;
};

TEST_F(FontCommands, computer_fonts_answers_the_families_and_keeps_them_for_the_files) {
  put("foo_regular.ttf", test_font("foo_regular.ttf"));
  const auto families = computer_fonts(m_catalogue);
  ASSERT_TRUE(families) << families.error().text;
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ((*families)[0]["name"], "Foo");
  // A lowercase query finding the cache shows that the scan was stored.
  ASSERT_TRUE(m_catalogue.find("foo"));
}

TEST_F(FontCommands, a_failed_scan_keeps_the_cached_catalogue) {
  put("foo_regular.ttf", test_font("foo_regular.ttf"));
  ASSERT_TRUE(computer_fonts(m_catalogue));
  // With the folder gone, no font folder can be listed, so the next scan fails.
  fs::remove_all(folder());
  EXPECT_EQ(computer_fonts(m_catalogue).error().text, "fonts_unreadable");
  const auto cached = m_catalogue.find("Foo");
  ASSERT_TRUE(cached);
  // The outer value shows that a catalogue is still cached; the inner one shows that Foo is still
  // in it.
  EXPECT_TRUE(*cached);
}

TEST_F(FontCommands, font_files_with_no_cache_and_no_folder_fail_unreadable) {
  // With no cache, the command scans, the scan fails, and the scan's error is passed on unchanged.
  EXPECT_EQ(computer_font_files(m_catalogue, "Foo").error().text, "fonts_unreadable");
  EXPECT_FALSE(m_catalogue.find("Foo"));
}

TEST_F(FontCommands, font_files_before_any_scan_scan_once_and_fill_the_cache) {
  put("foo_regular.ttf", test_font("foo_regular.ttf"));
  // The uppercase query matches because families are compared ignoring case.
  const auto files = computer_font_files(m_catalogue, "FOO");
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(names_of(*files), std::vector<std::string>{"foo_regular.ttf"});
  // A family installed now stays unknown until the next computer_fonts.
  put("zeta.ttf", test_font("zeta.ttf"));
  // A catalogue is cached now, so find_group answers from it without rescanning, and Zeta is
  // unknown.
  EXPECT_EQ(computer_font_files(m_catalogue, "Zeta").error().text, "font_not_found");
  ASSERT_TRUE(computer_fonts(m_catalogue));
  EXPECT_TRUE(computer_font_files(m_catalogue, "Zeta"));
}

TEST_F(FontCommands, a_failed_lookup_still_keeps_the_fresh_scan) {
  put("foo_regular.ttf", test_font("foo_regular.ttf"));
  EXPECT_EQ(computer_font_files(m_catalogue, "Bar").error().text, "font_not_found");
  EXPECT_TRUE(m_catalogue.find("Foo"));
}

TEST_F(FontCommands, families_are_matched_ignoring_case_but_not_blanks) {
  put("foo_regular.ttf", test_font("foo_regular.ttf"));
  ASSERT_TRUE(computer_fonts(m_catalogue));
  EXPECT_TRUE(computer_font_files(m_catalogue, "fOo"));
  // A leading or trailing blank, an empty string and a prefix all fail: the whole name must match,
  // and nothing is trimmed.
  for (const char* family : {" Foo", "Foo ", "", "Fo"}) {
    EXPECT_EQ(computer_font_files(m_catalogue, family).error().text, "font_not_found") << family;
  }
}

TEST_F(FontCommands, families_are_matched_with_the_full_lower_casing) {
  // Skipped where the platform lacks full Unicode lower-casing, which this test depends on.
  if (!lower_case_is_full()) GTEST_SKIP() << full_lower_casing_missing;
  put("dotted.ttf", test_font("dotted.ttf"));  // İstanbul
  ASSERT_TRUE(computer_fonts(m_catalogue));
  EXPECT_TRUE(computer_font_files(m_catalogue, "i\xCC\x87stanbul"));
  EXPECT_EQ(computer_font_files(m_catalogue, "istanbul").error().text, "font_not_found");
}

TEST_F(FontCommands, sends_one_file_per_weight_in_ascending_weight_without_italics) {
  // Of the five files, only the regular and bold faces are sent, ordered by weight rather than by
  // file name; the italic face, the width-7 face and the restricted face are all left out.
  put("a_bold.ttf", test_font("foo_bold.ttf"));
  put("b_regular.ttf", test_font("foo_regular.ttf"));
  put("c_italic.ttf", with_fields(test_font("foo_regular.ttf"), {.weight = 500, .fs_selection = 1}));
  put("d_wide.ttf", with_fields(test_font("foo_upper.ttf"), {.width = 7}));
  put("e_restricted.ttf", with_fields(test_font("foo_upper.ttf"), {.weight = 300, .fs_type = 2}));
  ASSERT_TRUE(computer_fonts(m_catalogue));
  const auto files = computer_font_files(m_catalogue, "Foo");
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(names_of(*files), (std::vector<std::string>{"b_regular.ttf", "a_bold.ttf"}));
  EXPECT_EQ((*files)[0]["data"], text::encode_base64(test_font("foo_regular.ttf")));
  EXPECT_EQ((*files)[1]["data"], text::encode_base64(test_font("foo_bold.ttf")));
  // Checks the key order in the serialized object: "name" comes before "data".
  EXPECT_EQ((*files)[0].dump().substr(0, 31), R"({"name":"b_regular.ttf","data":)");
}

TEST_F(FontCommands, a_family_with_every_face_refused_is_not_found) {
  // fs_type 0x0002 is the restricted bit and 0x0200 the bitmap-only bit, so neither face can be
  // sent, yet the family is still listed with a refusal.
  put("r.ttf", with_fields(test_font("foo_regular.ttf"), {.fs_type = 0x0002}));
  put("b.ttf", with_fields(test_font("foo_bold.ttf"), {.fs_type = 0x0200}));
  const auto families = computer_fonts(m_catalogue);
  ASSERT_TRUE(families);
  EXPECT_EQ((*families)[0]["refused"], "font_restricted");
  EXPECT_EQ(computer_font_files(m_catalogue, "Foo").error().text, "font_not_found");
}

TEST_F(FontCommands, a_file_changed_after_the_scan_is_never_sent) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::optional<std::string> error;
  };
  // Each change is made after a successful scan; error holds the expected error text, and nullopt
  // means the current bytes of the file must be sent.
  const Case cases[] = {
      {"deleted", [](const fs::path& path) { fs::remove(path); }, "font_unreadable"},
      {"replaced by another font", [](const fs::path& path) { write_bytes(path, test_font("foo_upper.ttf")); },
       "font_unreadable"},
      {"weight changed",
       [](const fs::path& path) { write_bytes(path, with_fields(test_font("foo_regular.ttf"), {.weight = 401})); },
       "font_unreadable"},
      {"permission changed",
       [](const fs::path& path) { write_bytes(path, with_fields(test_font("foo_regular.ttf"), {.fs_type = 4})); },
       "font_unreadable"},
      {"damaged", [](const fs::path& path) { write_bytes(path, Bytes(300, 7)); }, "font_unreadable"},
      {"made a folder",
       [](const fs::path& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       "font_unreadable"},
      {"rewritten identically", [](const fs::path& path) { write_bytes(path, test_font("foo_regular.ttf")); },
       std::nullopt},
      {"grown beyond 20 MiB", [](const fs::path& path) { fs::resize_file(path, max_font_file_size + 1); },
       "font_not_found"},
      {"padded to exactly 20 MiB", [](const fs::path& path) { fs::resize_file(path, max_font_file_size); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh folder and a fresh scan, so no earlier change carries over.
    fs::remove_all(folder());
    put("foo.ttf", test_font("foo_regular.ttf"));
    ASSERT_TRUE(computer_fonts(m_catalogue));
    c.change(folder() / "foo.ttf");
    const auto files = computer_font_files(m_catalogue, "Foo");
    if (c.error) {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().text, *c.error);
    } else {
      ASSERT_TRUE(files) << files.error().text;
      // The expected data is the file as it is now, which after padding includes the added bytes.
      EXPECT_EQ((*files)[0]["data"], text::encode_base64(read_bytes(folder() / "foo.ttf")));
    }
  }
}

TEST_F(FontCommands, a_grown_face_is_left_out_and_the_others_are_sent) {
  put("a_bold.ttf", test_font("foo_bold.ttf"));
  put("b_regular.ttf", test_font("foo_regular.ttf"));
  ASSERT_TRUE(computer_fonts(m_catalogue));
  // Only the regular face grows past the limit, so the bold face is still sent.
  fs::resize_file(folder() / "b_regular.ttf", max_font_file_size + 1);
  const auto files = computer_font_files(m_catalogue, "Foo");
  ASSERT_TRUE(files);
  EXPECT_EQ(names_of(*files), std::vector<std::string>{"a_bold.ttf"});
}

TEST_F(FontCommands, a_failure_on_one_face_fails_the_whole_call) {
  put("a_bold.ttf", test_font("foo_bold.ttf"));
  put("b_regular.ttf", test_font("foo_regular.ttf"));
  ASSERT_TRUE(computer_fonts(m_catalogue));
  // A single deleted face fails the whole call, even though the regular face is still readable.
  fs::remove(folder() / "a_bold.ttf");
  EXPECT_EQ(computer_font_files(m_catalogue, "Foo").error().text, "font_unreadable");
}

TEST(FontWorkerPool, answers_on_a_pool_thread_and_turns_a_failed_task_into_a_text) {
  TempFolder root;
  FontCatalogue catalogue([&] { return std::vector<fs::path>{root.path()}; });
  // Uses the default of two threads.
  FontWorker worker(catalogue);

  std::promise<std::pair<Result<Json>, std::thread::id>> fonts;
  worker.computer_fonts([&](Result<Json> result) { fonts.set_value({std::move(result), std::this_thread::get_id()}); });
  auto [families, thread] = fonts.get_future().get();
  ASSERT_TRUE(families);
  // The empty folder gives an empty family list.
  EXPECT_EQ(families->dump(), "[]");
  // The reply runs on a pool thread, not on the thread that submitted the work.
  EXPECT_NE(thread, std::this_thread::get_id());

  std::promise<Result<Json>> files;
  worker.computer_font_files("Foo", [&](Result<Json> result) { files.set_value(std::move(result)); });
  EXPECT_EQ(files.get_future().get().error().text, "font_not_found");

  std::promise<Result<Json>> failed;
  // A task given straight to submit that throws is answered with the exception's text, prefixed
  // "fonts_unreadable: ".
  worker.submit([]() -> Result<Json> { throw std::runtime_error("the disk went away"); },
                [&](Result<Json> result) { failed.set_value(std::move(result)); });
  EXPECT_EQ(failed.get_future().get().error().text, "fonts_unreadable: the disk went away");
}

TEST(FontWorkerPool, finishes_submitted_work_before_it_is_destroyed) {
  TempFolder root;
  FontCatalogue catalogue([&] { return std::vector<fs::path>{root.path()}; });
  std::atomic<int> answered{0};
  {
    // With a single thread, the five tasks queue behind one another, and the destructor at the end
    // of this scope must still answer all of them.
    FontWorker worker(catalogue, 1);
    for (int i = 0; i < 5; ++i) worker.computer_fonts([&](Result<Json>) { ++answered; });
  }
  // All five replies ran before the destructor returned.
  EXPECT_EQ(answered, 5);
}

}  // namespace
}  // namespace tavoro::fonts

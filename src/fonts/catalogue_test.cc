// The scan of font folders, face selection and the family JSON.
#include "fonts/catalogue.h"

#include <gtest/gtest.h>

#include "fonts/unicode_case.h"
#include "tests/support/font_scan_fixture.h"

namespace tavoro::fonts {
namespace {

using namespace test;
namespace fs = std::filesystem;

// At first neither folder exists, so nothing can be listed and the scan fails. Once system()
// exists, one listed folder is enough even though user() is still missing. A path to a file cannot
// be listed as a folder, so the last call fails as well.
TEST_F(Scan, fails_only_when_no_folder_can_be_listed) {
  EXPECT_EQ(scan_fonts({user(), system()}).error().text, "fonts_unreadable");
  fs::create_directories(system());
  put(system() / "plain.ttf", test_font("plain.ttf"));
  ASSERT_TRUE(scan_fonts({user(), system()}));
  EXPECT_EQ(scan_fonts({user(), system()})->size(), 1u);
  EXPECT_EQ(scan_fonts({system() / "plain.ttf"}).error().text, "fonts_unreadable");  // a file is no folder
}

// Folders that can be listed but hold no fonts are a success, and an empty catalogue is written as
// an empty JSON array.
TEST_F(Scan, empty_folders_give_an_empty_catalogue) {
  fs::create_directories(user());
  fs::create_directories(system());
  EXPECT_EQ(scan_json(), "[]");
}

// user() is a plain file here. Listing it fails, so it is skipped, while system() is still
// scanned.
TEST_F(Scan, a_font_folder_that_is_a_file_is_skipped) {
  put(user(), plain_weighing(100));
  put(system() / "plain.ttf", plain_weighing(200));
  EXPECT_EQ(weights_of(scan()), std::vector<std::uint16_t>{200});
}

// The extension must be exactly four units, dot included, compared ignoring ASCII case. That
// rejects ".ttff" and ".tt". "f.ttf.bak" has ".bak" as its extension, and a name that is only
// ".ttf" has no extension at all under std::filesystem.
TEST_F(Scan, reads_only_ttf_and_otf_files_in_any_letter_case) {
  const std::pair<const char*, std::uint16_t> files[] = {
      {"a.ttf", 100},  {"b.TTF", 200},     {"c.Otf", 300},   {"d.otf", 400},  // read
      {"e.ttc", 501},  {"f.ttf.bak", 502}, {"g.woff2", 503}, {"h", 504},      // not read
      {"i.ttff", 505}, {"j.tt", 506},      {".ttf", 507},    {"k.woff", 508},
  };
  for (const auto& [name, weight] : files) put(user() / name, plain_weighing(weight));
  EXPECT_EQ(weights_of(scan()), (std::vector<std::uint16_t>{100, 200, 300, 400}));
}

// b.ttf fails the size check because it is below 1. c.ttf is exactly at the limit and is read;
// d.ttf is one byte over and is refused before reading. e.ttf is a folder, so it is walked and
// yields nothing. j.ttf and k.ttf are read, but describe_face yields no face for them.
TEST_F(Scan, skips_files_that_are_empty_too_large_or_not_regular) {
  put(user() / "a.ttf", plain_weighing(100));
  put(user() / "b.ttf", {});
  // Exactly 20 MiB is read, one byte more is not (zero padding after the tables).
  put(user() / "c.ttf", plain_weighing(300));
  fs::resize_file(user() / "c.ttf", max_font_file_size);
  put(user() / "d.ttf", plain_weighing(400));
  fs::resize_file(user() / "d.ttf", max_font_file_size + 1);
  fs::create_directories(user() / "e.ttf");  // a folder is walked, not read
  put(user() / "j.ttf", test_font("collection.ttc"));
  put(user() / "k.ttf", Bytes(100, 0));
  EXPECT_EQ(weights_of(scan()), (std::vector<std::uint16_t>{100, 300}));
}

// Expected {5, 4, 2, 6, 1, 3}. The user folder comes first: "y.ttf" sorts before "z.ttf". Within
// system(), the sort key is the file name alone, so files in sub-folders mix with top-level ones.
// deep/er/a.ttf and x/a.ttf share the key "a.ttf" and keep their path order, followed by "b.ttf"
// and "c.ttf".
TEST_F(Scan, walks_sub_folders_and_sorts_each_folder_by_lower_cased_file_name) {
  put(system() / "B.ttf", plain_weighing(1));
  put(system() / "deep/er/a.ttf", plain_weighing(2));
  put(system() / "c.TTF", plain_weighing(3));
  put(user() / "z/Z.ttf", plain_weighing(4));
  put(user() / "y.ttf", plain_weighing(5));
  // Equal lower-cased names keep the order of their paths.
  put(system() / "x/a.ttf", plain_weighing(6));
  EXPECT_EQ(weights_of(scan()), (std::vector<std::uint16_t>{5, 4, 2, 6, 1, 3}));
}

// In three of the four files one style field is rewritten, and examine drops every face that
// describe_face marks italic. With both of its files dropped, the Zeta family never appears at
// all.
TEST_F(Scan, italic_faces_never_enter_the_catalogue) {
  put(user() / "foo_italic.ttf", with_fields(test_font("foo_bold.ttf"), {.fs_selection = 0x0001}));
  put(user() / "foo_regular.ttf", test_font("foo_regular.ttf"));
  put(user() / "zeta_oblique.ttf", with_fields(test_font("zeta.ttf"), {.fs_selection = 0x0200}));
  put(user() / "zeta_mac.ttf", with_fields(test_font("zeta.ttf"), {.mac_style = 0x0002}));
  const auto catalogue = scan();
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue[0].name, "Foo");
  ASSERT_EQ(catalogue[0].faces.size(), 1u);
  EXPECT_EQ(catalogue[0].faces[0].file_name, "foo_regular.ttf");
}

// Groups are keyed by the lower-cased family, and the first face in scan order sets the name. The
// user folder is scanned first, so "Foo" wins. After the move, both files are in system(), where
// "a.ttf" sorts first, so "FOO" names the group.
TEST_F(Scan, families_that_differ_in_case_are_one_named_by_the_first_face) {
  put(user() / "z.ttf", test_font("foo_regular.ttf"));  // Foo, in the per-user folder
  put(system() / "a.ttf", test_font("foo_upper.ttf"));  // FOO
  auto catalogue = scan();
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue[0].name, "Foo");
  ASSERT_EQ(catalogue[0].faces.size(), 2u);
  EXPECT_EQ(catalogue[0].faces[0].path, user() / "z.ttf");
  EXPECT_EQ(catalogue[0].faces[1].path, system() / "a.ttf");

  fs::rename(user() / "z.ttf", system() / "z.ttf");
  catalogue = scan();
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue[0].name, "FOO");
}

// The order follows the byte order of the lower-cased keys, not of the names as written.
// find_family lower-cases the query and matches the whole key, so a leading space fails, and so
// does a query whose lower-cased bytes differ.
TEST_F(Scan, orders_families_by_their_fully_lower_cased_names) {
  if (!lower_case_is_full()) GTEST_SKIP() << full_lower_casing_missing;
  for (const char* file : {"zeta.ttf", "emile.ttf", "alpha.ttf", "dotted.ttf", "foo_upper.ttf"}) {
    put(user() / file, test_font(file));
  }
  const auto catalogue = scan();
  std::vector<std::string> names;
  for (const auto& group : catalogue) names.push_back(group.name);
  // "İstanbul" lower-cases to "i̇stanbul" (i and a combining dot), between "foo" and "zeta";
  // "émile" begins with a byte above every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "FOO", "\xC4\xB0stanbul", "Zeta", "\xC3\x89mile"}));
  ASSERT_NE(find_family(catalogue, "I\xCC\x87STANBUL"), nullptr);
  EXPECT_EQ(find_family(catalogue, "istanbul"), nullptr);
  EXPECT_EQ(find_family(catalogue, "\xC3\xA9MILE")->name, "\xC3\x89mile");
  EXPECT_EQ(find_family(catalogue, " alpha"), nullptr);
}

// One file is cut to half its length, and in another a 16-bit field at byte 4 is set to its
// maximum. describe_face rejects all three malformed files without stopping the scan, so only
// d.ttf's 700 remains.
TEST_F(Scan, malformed_files_are_skipped_and_the_scan_goes_on) {
  Bytes truncated = test_font("plain.ttf");
  truncated.resize(truncated.size() / 2);
  Bytes huge_count = test_font("plain.ttf");
  put_u16(huge_count, 4, 0xFFFF);
  put(user() / "a.ttf", truncated);
  put(user() / "b.ttf", huge_count);
  put(user() / "c.ttf", test_font("typo_blank.ttf"));
  put(user() / "d.ttf", plain_weighing(700));
  EXPECT_EQ(weights_of(scan()), std::vector<std::uint16_t>{700});
}

// Builds a group directly, without a scan. The faces keep the order given, which select_faces
// treats as scan order when breaking ties.
FontGroup group_of(std::vector<std::pair<const char*, FaceInfo>> faces) {
  FontGroup group{"Foo", "foo", {}};
  for (auto& [file, info] : faces) group.faces.push_back({fs::path("/fonts") / file, file, std::move(info)});
  return group;
}

// The other FaceInfo fields stay at their defaults. A refused reason makes select_faces skip the
// face.
FaceInfo face(std::uint16_t weight, std::uint16_t width, const char* full_name,
              std::optional<std::string> refused = std::nullopt) {
  FaceInfo info;
  info.family = "Foo";
  info.full_name = full_name;
  info.weight = weight;
  info.width = width;
  info.refused = std::move(refused);
  return info;
}

std::vector<std::string> selected_files(const FontGroup& group) {
  std::vector<std::string> files;
  for (const FaceEntry* entry : select_faces(group)) files.push_back(entry->file_name);
  return files;
}

// The distance is |width − 5|, computed in int, so widths 0 and 65535 give 5 and 65530 with no
// unsigned wrap. A later face replaces the kept one only when it is strictly closer, so on a tie
// the earlier face stays. In the three-face case, 9 and 1 are both 4 away and 6 is 1 away, so c
// wins. A refused face is skipped even at width 5, and a group whose faces are all refused selects
// nothing.
TEST(SelectFaces, keeps_one_face_per_weight_nearest_to_the_normal_width) {
  EXPECT_EQ(selected_files(group_of({{"a", face(400, 3, "A")}, {"b", face(400, 5, "B")}})),
            std::vector<std::string>{"b"});
  EXPECT_EQ(selected_files(group_of({{"a", face(400, 5, "A")}, {"b", face(400, 3, "B")}})),
            std::vector<std::string>{"a"});
  EXPECT_EQ(selected_files(group_of({{"a", face(400, 4, "A")}, {"b", face(400, 6, "B")}})),
            std::vector<std::string>{"a"});  // equal distance: the face scanned first
  EXPECT_EQ(selected_files(group_of({{"a", face(400, 6, "A")}, {"b", face(400, 4, "B")}})),
            std::vector<std::string>{"a"});
  EXPECT_EQ(selected_files(group_of({{"a", face(400, 9, "A")}, {"b", face(400, 1, "B")}, {"c", face(400, 6, "C")}})),
            std::vector<std::string>{"c"});
  EXPECT_EQ(selected_files(group_of({{"a", face(400, 0, "A")}, {"b", face(400, 65535, "B")}})),
            std::vector<std::string>{"a"});
  EXPECT_EQ(selected_files(
                group_of({{"bold", face(700, 5, "B")}, {"thin", face(100, 5, "T")}, {"regular", face(400, 5, "R")}})),
            (std::vector<std::string>{"thin", "regular", "bold"}));
  EXPECT_EQ(selected_files(group_of({{"a", face(400, 5, "A", "font_restricted")}, {"b", face(400, 1, "B")}})),
            std::vector<std::string>{"b"});
  EXPECT_TRUE(selected_files(group_of({{"a", face(400, 5, "A", "font_bitmap_only")}})).empty());
}

// ordered_json keeps insertion order. The faces come out by weight, 400 before 700, even though
// bold is given first. A missing full name writes null and adds nothing to full_names. stays is
// true because no face is refused and bold has temporary embedding.
TEST(FamilyJson, writes_the_keys_in_the_page_s_order) {
  FaceInfo bold = face(700, 5, "Foo Bold");
  bold.ps_name = "Foo-Bold";
  bold.variable = true;
  bold.temporary_embedding = true;
  FaceInfo regular = face(400, 5, "Foo Regular");
  regular.full_name.reset();
  EXPECT_EQ(family_json(group_of({{"b", bold}, {"r", regular}})).dump(),
            R"({"name":"Foo","full_names":["Foo Bold"],"weights":[400,700],)"
            R"("faces":[{"weight":400,"full_name":null,"ps_name":null,"variable":false},)"
            R"({"weight":700,"full_name":"Foo Bold","ps_name":"Foo-Bold","variable":true}],)"
            R"("refused":null,"zero":false,"kurdish":false,"eastern":false,"stays":true})");
}

// At weight 500, d (width 3) loses to c (width 5), so "Other" is never listed. The names follow
// weight order, 300 then 500 then 700, and duplicates are found by exact comparison, so "foo" and
// "Foo" are both kept.
TEST(FamilyJson, lists_distinct_full_names_in_face_order_and_distinct_weights) {
  const auto json = family_json(group_of({{"a", face(700, 5, "Foo")},
                                          {"b", face(300, 5, "foo")},
                                          {"c", face(500, 5, "Foo")},
                                          {"d", face(500, 3, "Other")}}));
  EXPECT_EQ(json["full_names"].dump(), R"(["foo","Foo"])");
  EXPECT_EQ(json["weights"].dump(), "[300,500,700]");
}

// Since select_faces is empty, all faces are listed, stable-sorted by (weight, file_name): a, b,
// c. refused comes from the first of these, a's "font_restricted", and that forces stays to false.
TEST(FamilyJson, a_family_with_every_face_refused_lists_them_all_by_weight_and_file_name) {
  const auto json = family_json(group_of({{"c", face(700, 5, "C", "font_bitmap_only")},
                                          {"b", face(400, 5, "B", "font_no_subsetting")},
                                          {"a", face(400, 3, "A", "font_restricted")}}));
  EXPECT_EQ(json.dump(), R"({"name":"Foo","full_names":["A","B","C"],"weights":[400,700],)"
                         R"("faces":[{"weight":400,"full_name":"A","ps_name":null,"variable":false},)"
                         R"({"weight":400,"full_name":"B","ps_name":null,"variable":false},)"
                         R"({"weight":700,"full_name":"C","ps_name":null,"variable":false}],)"
                         R"("refused":"font_restricted","zero":false,"kurdish":false,"eastern":false,"stays":false})");
}

// zero, kurdish and eastern need every listed face. eastern is false because bold lacks it, while
// stays needs only one face with temporary embedding. The refused X face is dropped by
// select_faces, so weight 900 is absent.
TEST(FamilyJson, feature_flags_need_every_listed_face_and_stays_needs_one) {
  FaceInfo regular = face(400, 5, "R");
  regular.zero = regular.eastern = regular.kurdish = true;
  FaceInfo bold = face(700, 5, "B");
  bold.zero = bold.kurdish = true;
  bold.temporary_embedding = true;
  FaceInfo refused = face(900, 5, "X", "font_restricted");  // not listed, so it does not count
  const auto json = family_json(group_of({{"r", regular}, {"b", bold}, {"x", refused}}));
  EXPECT_EQ(json["zero"], true);
  EXPECT_EQ(json["kurdish"], true);
  EXPECT_EQ(json["eastern"], false);
  EXPECT_EQ(json["stays"], true);
  EXPECT_EQ(json["refused"], nullptr);
  EXPECT_EQ(json["weights"].dump(), "[400,700]");
}

// Families appear in key order. Foo's faces are all refused, so it lists both, with the reason of
// the 400 face. Plain's stays is true, so the changed field gave its face temporary embedding
// while leaving it unrefused.
TEST_F(Scan, describes_real_families_end_to_end) {
  put(user() / "zero_regular.ttf", test_font("gsub_zero.ttf"));
  put(user() / "zero_bold.ttf", test_font("gsub_liga.ttf"));
  put(user() / "arabic_regular.ttf", test_font("arabic_full.ttf"));
  put(user() / "arabic_bold.ttf", test_font("arabic_no_066c.ttf"));
  put(system() / "print.ttf", with_fields(test_font("plain.ttf"), {.fs_type = 0x0004}));
  put(system() / "restricted_bold.ttf", with_fields(test_font("foo_bold.ttf"), {.fs_type = 0x0002}));
  put(system() / "restricted_regular.ttf", with_fields(test_font("foo_regular.ttf"), {.fs_type = 0x0002}));
  put(system() / "vary.ttf", test_font("variable.ttf"));
  EXPECT_EQ(scan_json(),
            R"([{"name":"Arabic","full_names":["Arabic Full","Arabic Partial"],"weights":[400,700],)"
            R"("faces":[{"weight":400,"full_name":"Arabic Full","ps_name":null,"variable":false},)"
            R"({"weight":700,"full_name":"Arabic Partial","ps_name":null,"variable":false}],)"
            R"("refused":null,"zero":false,"kurdish":true,"eastern":false,"stays":false},)"
            R"({"name":"Foo","full_names":["Foo Regular","Foo Bold"],"weights":[400,700],)"
            R"("faces":[{"weight":400,"full_name":"Foo Regular","ps_name":"Foo-Regular","variable":false},)"
            R"({"weight":700,"full_name":"Foo Bold","ps_name":"Foo-Bold","variable":false}],)"
            R"("refused":"font_restricted","zero":false,"kurdish":false,"eastern":false,"stays":false},)"
            R"({"name":"Plain","full_names":["Plain Regular"],"weights":[400],)"
            R"("faces":[{"weight":400,"full_name":"Plain Regular","ps_name":"Plain-Regular","variable":false}],)"
            R"("refused":null,"zero":false,"kurdish":false,"eastern":false,"stays":true},)"
            R"({"name":"Vary","full_names":["Vary Regular"],"weights":[400],)"
            R"("faces":[{"weight":400,"full_name":"Vary Regular","ps_name":null,"variable":true}],)"
            R"("refused":null,"zero":false,"kurdish":false,"eastern":false,"stays":false},)"
            R"({"name":"Zero","full_names":["Zero Regular","Zero Liga"],"weights":[400,700],)"
            R"("faces":[{"weight":400,"full_name":"Zero Regular","ps_name":null,"variable":false},)"
            R"({"weight":700,"full_name":"Zero Liga","ps_name":null,"variable":false}],)"
            R"("refused":null,"zero":false,"kurdish":false,"eastern":false,"stays":false}])");
}

}  // namespace
}  // namespace tavoro::fonts

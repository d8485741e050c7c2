// The release tool as the maker runs it: key pair, manifest, signature, verification.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "manifest/date_time.h"
#include "manifest/manifest.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
// Path of the built tool, taken from the build's binary directory macro, so the tests run the
// program as the maker would.
const std::string tool = TAVORO_BINARY_DIR "/tools/release/tavoro_release";

// Runs the tool through the shell with all of its output discarded. It returns the exit code, or
// -1 if the tool did not exit normally, for example on a signal.
int run(const std::string& arguments) {
  const int status = std::system((tool + " " + arguments + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using tavoro::testing::read_file;

TEST(ReleaseTool, makes_keys_and_signs_a_manifest_the_shell_accepts) {
  const tavoro::testing::TempFolder folder;
  const std::string f = folder.path().string() + "/";
  ASSERT_EQ(run("keygen " + f + "private.pem " + f + "public.pem"), 0);
  struct stat info {};
  ASSERT_EQ(::stat((f + "private.pem").c_str(), &info), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner alone, from the
  // owner_only access that keygen uses.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(run("keygen " + f + "private.pem " + f + "other.pem"), 0) << "an existing private key is kept";

  // The installer holds the 15 bytes of "installer bytes", which is the size the manifest must
  // record.
  std::ofstream(f + "installer.exe", std::ios::binary) << "installer bytes";
  // std::system is called directly instead of run because the manifest command prints to standard
  // output, and that output must be redirected into unsigned.json.
  ASSERT_EQ(std::system((tool +
                         " manifest 1.4.0 0.5.0 https://updates.tavoro.example/i.exe "
                         "https://updates.tavoro.example/notes " +
                         f + "installer.exe > " + f + "unsigned.json")
                            .c_str()),
            0);
  ASSERT_EQ(run("sign " + f + "private.pem " + f + "unsigned.json " + f + "signed.json"), 0);
  EXPECT_EQ(run("verify " + f + "public.pem " + f + "signed.json"), 0);
  // The signed file is also checked in-process with the public key, so the size and digest fields
  // can be read back.
  auto manifest = tavoro::manifest::parse_manifest(read_file(f + "signed.json"), read_file(f + "public.pem"));
  ASSERT_TRUE(manifest) << manifest.error().log_form();
  EXPECT_EQ(manifest->size, 15u);
  EXPECT_EQ(manifest->sha256, "e34210a6de4f653edf588301431c3d69a633638cbf587345cc50a7fed9f38f4c");

  std::string tampered = read_file(f + "signed.json");
  // Changing a signed value after signing must make verify exit 1, the rejection code, not 0 and
  // not the usage code 2.
  tampered.replace(tampered.find("1.4.0"), 5, "1.4.1");
  std::ofstream(f + "tampered.json", std::ios::binary) << tampered;
  EXPECT_EQ(run("verify " + f + "public.pem " + f + "tampered.json"), 1);
  // An unknown command prints the usage text and exits 2.
  EXPECT_EQ(run("frobnicate"), 2);
}

TEST(ReleaseTool, signing_into_an_existing_output_replaces_it_whole_and_never_rewrites_it_in_place) {
  const tavoro::testing::TempFolder folder;
  const std::string f = folder.path().string() + "/";
  ASSERT_EQ(run("keygen " + f + "private.pem " + f + "public.pem"), 0);
  std::ofstream(f + "installer.exe", std::ios::binary) << "installer bytes";
  ASSERT_EQ(std::system((tool +
                         " manifest 1.4.0 0.5.0 https://updates.tavoro.example/i.exe "
                         "https://updates.tavoro.example/notes " +
                         f + "installer.exe > " + f + "unsigned.json")
                            .c_str()),
            0);
  // latest.json holds the text that a server would already be handing out.
  std::ofstream(f + "latest.json", std::ios::binary) << "the manifest being served";
  // A server that has the old file open sees it as it was: the new one arrives under its name.
  fs::create_hard_link(f + "latest.json", f + "served.json");
  // Signing into latest.json must rename the new file over it. Writing in place would also change
  // served.json, since both names share one file.
  ASSERT_EQ(run("sign " + f + "private.pem " + f + "unsigned.json " + f + "latest.json"), 0);
  EXPECT_EQ(read_file(f + "served.json"), "the manifest being served");
  EXPECT_EQ(run("verify " + f + "public.pem " + f + "latest.json"), 0);
  // The temporary file beside the output must be gone once the rename is done.
  EXPECT_FALSE(fs::exists(f + "latest.json.tmp"));
}

TEST(ReleaseTool, a_manifest_is_published_at_the_utc_time_in_any_time_zone) {
  const tavoro::testing::TempFolder folder;
  const std::string f = folder.path().string() + "/";
  std::ofstream(f + "installer.exe", std::ios::binary) << "installer bytes";
  // Current time in whole Unix seconds, read by the test itself before and after the tool runs.
  const auto unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // One second of slack on each side, because published_at is truncated to whole seconds.
  const auto before = unix_now() - 1;
  // TZ '<+14>-14' is a POSIX zone fourteen hours ahead of UTC. A timestamp formatted in local time
  // would therefore fall far outside the before-after window.
  ASSERT_EQ(std::system(("TZ='<+14>-14' " + tool +
                         " manifest 1.4.0 0.5.0 https://updates.tavoro.example/i.exe "
                         "https://updates.tavoro.example/notes " +
                         f + "installer.exe > " + f + "unsigned.json")
                            .c_str()),
            0);
  const auto after = unix_now() + 1;
  const auto document = nlohmann::json::parse(read_file(f + "unsigned.json"));
  const auto published = tavoro::manifest::parse_rfc3339(document["published_at"].get<std::string>());
  ASSERT_TRUE(published) << document.dump();
  // Converted to Unix seconds so it compares directly with the window bounds.
  const auto seconds = tavoro::manifest::to_instant(*published).unix_seconds;
  EXPECT_GE(seconds, before) << document["published_at"];
  EXPECT_LE(seconds, after) << document["published_at"];
}

}  // namespace

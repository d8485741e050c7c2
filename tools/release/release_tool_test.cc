// The release tool as the maker runs it: key pair, manifest, signature, verification.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "manifest/manifest.h"

namespace {

namespace fs = std::filesystem;
const std::string tool = TAVORO_BINARY_DIR "/tools/release/tavoro_release";

int run(const std::string& arguments) {
  const int status = std::system((tool + " " + arguments + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReleaseTool, makes_keys_and_signs_a_manifest_the_shell_accepts) {
  const fs::path folder = fs::temp_directory_path() / ("tavoro-release-tool-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string f = folder.string() + "/";
  ASSERT_EQ(run("keygen " + f + "private.pem " + f + "public.pem"), 0);
  struct stat info {};
  ASSERT_EQ(::stat((f + "private.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(run("keygen " + f + "private.pem " + f + "other.pem"), 0) << "an existing private key is kept";

  std::ofstream(f + "installer.exe", std::ios::binary) << "installer bytes";
  ASSERT_EQ(std::system((tool + " manifest 1.4.0 0.5.0 https://updates.tavoro.example/i.exe "
                                "https://updates.tavoro.example/notes " + f + "installer.exe > " + f +
                         "unsigned.json").c_str()),
            0);
  ASSERT_EQ(run("sign " + f + "private.pem " + f + "unsigned.json " + f + "signed.json"), 0);
  EXPECT_EQ(run("verify " + f + "public.pem " + f + "signed.json"), 0);
  auto manifest = tavoro::manifest::parse_manifest(read(f + "signed.json"), read(f + "public.pem"));
  ASSERT_TRUE(manifest) << manifest.error().log_form();
  EXPECT_EQ(manifest->size, 15u);
  EXPECT_EQ(manifest->sha256.size(), 64u);

  std::string tampered = read(f + "signed.json");
  tampered.replace(tampered.find("1.4.0"), 5, "1.4.1");
  std::ofstream(f + "tampered.json", std::ios::binary) << tampered;
  EXPECT_EQ(run("verify " + f + "public.pem " + f + "tampered.json"), 1);
  EXPECT_EQ(run("frobnicate"), 2);
  fs::remove_all(folder);
}

}  // namespace

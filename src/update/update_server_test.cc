// The update check and the installer download against a real HTTPS server on loopback,
// trusted through a test certificate authority.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "common/log.h"
#include "common/text.h"
#include "manifest/signing.h"
#include "tests/support/https_server.h"
#include "update/update.h"

namespace tavoro::update {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return text::to_lower_hex({digest, length});
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class UpdateServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_root = fs::temp_directory_path() / ("tavoro-update-server-" + std::to_string(::getpid()));
    fs::remove_all(s_root);
    fs::create_directories(s_root / "served");
    s_authority = new testing::TestAuthority(testing::make_test_authority(s_root / "ca"));
    s_server = new testing::HttpsServer(*s_authority, s_root / "served");
    s_keys = new manifest::KeyPair(manifest::generate_key_pair().value());
    std::mt19937 random(7);
    s_installer.resize(300'000);
    for (char& c : s_installer) c = static_cast<char>(random());
    write(s_root / "served" / "installer.bin", s_installer);
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_authority;
    delete s_keys;
    fs::remove_all(s_root);
  }

  void SetUp() override {
    ASSERT_FALSE(s_authority->ca_file.empty()) << "the openssl command could not make the test authority";
    ASSERT_TRUE(s_server->running()) << "the test HTTPS server did not start";
    m_data = s_root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(m_data);
    fs::create_directories(m_data);
    m_http.ca_file = s_authority->ca_file;
    m_http.stall_limit = std::chrono::seconds(1);
    m_http.connect_limit = std::chrono::milliseconds(2000);
    m_http.manifest_time_limit = std::chrono::milliseconds(5000);
  }

  // Serves a signed manifest under a name of its own and returns the check settings for it.
  CheckSettings serve_manifest(const Json& windows, const std::string& version = "1.4.0",
                               const std::string& min_supported = "0.5.0") {
    const Json manifest = {{"schema_version", 1},       {"channel", "stable"},
                           {"version", version},        {"min_supported", min_supported},
                           {"published_at", "2030-05-01T10:00:00Z"}, {"notes_url", "https://x/notes"},
                           {"windows", windows}};
    const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json";
    write(s_root / "served" / name, manifest::sign_manifest(manifest, s_keys->private_pem).value().dump(2));
    return CheckSettings{s_server->url("/files/" + name), manifest::parse_semver("0.5.9").value(), 1'900'000'000,
                         m_data / "manifest-seen.json", s_keys->public_pem};
  }

  Json installer_windows(std::string_view path = "/files/installer.bin") const {
    return {{"url", s_server->url(path)}, {"size", s_installer.size()}, {"sha256", sha256_hex(s_installer)}};
  }

  manifest::Offer offer(std::string_view path, std::uint64_t size, std::string sha256) const {
    return manifest::Offer{"1.4.0", s_server->url(path), std::move(sha256), size, true};
  }
  manifest::Offer good_offer() const {
    return offer("/files/installer.bin", s_installer.size(), sha256_hex(s_installer));
  }
  fs::path updates() const { return m_data / "updates"; }
  fs::path target() const { return updates() / "Tavoro-POS-1.4.0-x64-setup.exe"; }
  fs::path partial() const { return updates() / "Tavoro-POS-1.4.0-x64-setup.part"; }
  std::size_t installer_requests() const {
    const std::string log = s_server->requests();
    std::size_t count = 0;
    for (std::size_t at = log.find("/installer.bin"); at != std::string::npos; at = log.find("/installer.bin", at + 1)) {
      ++count;
    }
    return count;
  }

  static inline fs::path s_root;
  static inline testing::TestAuthority* s_authority = nullptr;
  static inline testing::HttpsServer* s_server = nullptr;
  static inline manifest::KeyPair* s_keys = nullptr;
  static inline std::string s_installer;
  fs::path m_data;
  HttpSettings m_http;
};

TEST_F(UpdateServer, a_newer_signed_release_is_offered_and_advances_the_mark) {
  const CheckSettings settings = serve_manifest(installer_windows(), "1.4.0", "0.6.0");
  log::Capture capture;
  const auto offer = check_for_update(settings, m_http);
  ASSERT_TRUE(offer) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(offer->version, "1.4.0");
  EXPECT_FALSE(offer->dismissible);
  EXPECT_EQ(offer->size, s_installer.size());
  EXPECT_EQ(read(settings.mark_file), R"({"published_at":"2030-05-01T10:00:00Z","version":"1.4.0"})");
  EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
}

TEST_F(UpdateServer, a_gzip_encoded_manifest_and_redirects_are_followed) {
  CheckSettings settings = serve_manifest(installer_windows());
  const std::string name = settings.endpoint.substr(settings.endpoint.rfind('/') + 1);
  settings.endpoint = s_server->url("/redirect/5/gzip/" + name);
  EXPECT_TRUE(check_for_update(settings, m_http));
  settings.endpoint = s_server->url("/redirect/6/gzip/" + name);
  log::Capture capture;
  EXPECT_FALSE(check_for_update(settings, m_http));
  EXPECT_TRUE(capture.contains("[INFO] update check: unreachable: Maximum (5) redirects followed"))
      << ::testing::PrintToString(capture.lines());
}

TEST_F(UpdateServer, the_check_sends_no_request_header_of_its_own) {
  CheckSettings settings = serve_manifest(installer_windows());
  const std::string name = settings.endpoint.substr(settings.endpoint.rfind('/') + 1);
  settings.endpoint = s_server->url("/bare/" + name);
  log::Capture capture;
  EXPECT_TRUE(check_for_update(settings, m_http)) << ::testing::PrintToString(capture.lines());
}

// A shop's own release server: its authority is trusted beside the system's roots, not
// instead of them, and only with it does the check reach the server.
TEST_F(UpdateServer, a_private_release_server_is_trusted_through_the_extra_authorities) {
  CheckSettings settings = serve_manifest(installer_windows());
  HttpSettings http = m_http;
  http.ca_file.clear();
  {
    log::Capture capture;
    EXPECT_FALSE(check_for_update(settings, http));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].starts_with("[INFO] update check: unreachable: SSL certificate problem"))
        << capture.lines()[0];
  }
  http.extra_ca_pem = read(s_authority->ca_file);
  const auto offer = check_for_update(settings, http);
  ASSERT_TRUE(offer);
  const auto downloaded = download_update(*offer, m_data / "updates", http);
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  EXPECT_EQ(read(downloaded->installer), s_installer);
}

TEST_F(UpdateServer, check_failures_are_logged_and_give_nothing) {
  const CheckSettings good = serve_manifest(installer_windows());
  struct Case {
    const char* name;
    std::function<void(CheckSettings&, HttpSettings&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"status 404", [](CheckSettings& s, HttpSettings&) { s.endpoint = s_server->url("/status/404"); },
       "[INFO] update check: unreachable: The requested URL returned error: 404"},
      {"oversized body", [](CheckSettings&, HttpSettings& h) { h.manifest_size_limit = 100; },
       "[INFO] update check: unreachable: the manifest is larger than 100 bytes"},
      {"plain http", [](CheckSettings& s, HttpSettings&) {
         s.endpoint = "http://127.0.0.1:" + std::to_string(s_server->port()) + "/files/x";
       }, nullptr},
      {"other key", [](CheckSettings& s, HttpSettings&) { s.release_key = manifest::generate_key_pair()->public_pem; },
       "[INFO] update check: rejected manifest: Signature"},
      {"not newer", [](CheckSettings& s, HttpSettings&) { s.installed = manifest::parse_semver("1.4.0").value(); },
       "[INFO] update check: skip: 1.4.0 is not newer than 1.4.0"},
      {"built later", [](CheckSettings& s, HttpSettings&) { s.build_time = 1'988'150'401; },
       "[INFO] update check: skip: published before this build"},
  };
  for (const auto& c : cases) {
    CheckSettings settings = good;
    HttpSettings http = m_http;
    c.change(settings, http);
    log::Capture capture;
    EXPECT_FALSE(check_for_update(settings, http)) << c.name;
    ASSERT_EQ(capture.lines().size(), 1u) << c.name;
    if (c.line != nullptr) EXPECT_EQ(capture.lines()[0], c.line) << c.name;
    else EXPECT_TRUE(capture.lines()[0].starts_with("[INFO] update check: unreachable: ")) << capture.lines()[0];
    EXPECT_FALSE(fs::exists(settings.mark_file)) << c.name;
  }
}

TEST_F(UpdateServer, the_system_roots_do_not_trust_the_test_authority) {
  const CheckSettings settings = serve_manifest(installer_windows());
  HttpSettings http = m_http;
  http.ca_file.clear();
  log::Capture capture;
  EXPECT_FALSE(check_for_update(settings, http));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("[INFO] update check: unreachable: ")) << capture.lines()[0];
}

TEST_F(UpdateServer, a_mark_that_cannot_be_saved_still_gives_the_offer) {
  CheckSettings settings = serve_manifest(installer_windows());
  settings.mark_file = m_data / "missing" / "manifest-seen.json";
  log::Capture capture;
  EXPECT_TRUE(check_for_update(settings, m_http));
  EXPECT_TRUE(capture.contains("[WARN] update check: could not save mark: " +
                               (m_data / "missing" / "manifest-seen.tmp").string() + ": No such file or directory"))
      << ::testing::PrintToString(capture.lines());
}

TEST_F(UpdateServer, an_older_manifest_than_the_mark_is_skipped) {
  const CheckSettings settings = serve_manifest(installer_windows());
  write(settings.mark_file, R"({"published_at":"2030-05-01T11:00:00+01:00","version":"1.3.0"})");
  EXPECT_TRUE(check_for_update(settings, m_http));  // the same instant is not older
  write(settings.mark_file, R"({"published_at":"2030-05-01T10:00:01Z","version":"1.3.0"})");
  log::Capture capture;
  EXPECT_FALSE(check_for_update(settings, m_http));
  EXPECT_TRUE(capture.contains("[INFO] update check: skip: older than the high-water mark"));
  EXPECT_EQ(read(settings.mark_file), R"({"published_at":"2030-05-01T10:00:01Z","version":"1.3.0"})");
}

TEST_F(UpdateServer, the_installer_is_downloaded_verified_and_made_runnable) {
  log::Capture capture;
  auto downloaded = download_update(good_offer(), updates(), m_http);
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  EXPECT_EQ(*downloaded, (DownloadedUpdate{"1.4.0", target(), true}));
  EXPECT_EQ(read(target()), s_installer);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(fs::status(target()).permissions(), fs::perms::owner_all) << "runnable by its owner, nobody else's";
  EXPECT_EQ(fs::status(updates()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(capture.contains("[INFO] update: 1.4.0 downloaded and verified"));
}

TEST_F(UpdateServer, an_upper_case_digest_matches_and_a_verified_installer_is_reused) {
  std::string upper = sha256_hex(s_installer);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto upper_offer = offer("/files/installer.bin", s_installer.size(), upper);
  ASSERT_TRUE(download_update(upper_offer, updates(), m_http));
  const std::size_t before = installer_requests();
  log::Capture capture;
  auto again = download_update(upper_offer, updates(), m_http);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->installer, target());
  EXPECT_EQ(installer_requests(), before);
  EXPECT_TRUE(capture.contains("[INFO] update: 1.4.0 is already downloaded"));
}

TEST_F(UpdateServer, a_corrupted_installer_is_downloaded_again) {
  fs::create_directories(updates());
  write(target(), "corrupted");
  const std::size_t before = installer_requests();
  ASSERT_TRUE(download_update(good_offer(), updates(), m_http));
  EXPECT_EQ(installer_requests(), before + 1);
  EXPECT_EQ(read(target()), s_installer);
}

TEST_F(UpdateServer, stray_files_go_while_partial_downloads_and_folders_stay) {
  fs::create_directories(updates() / "folder");
  fs::create_directories(updates() / "empty folder");
  write(updates() / "Tavoro-POS-1.3.0-x64-setup.exe", "old");
  write(updates() / "notes.txt", "stray");
  write(updates() / "Tavoro-POS-1.3.0-x64-setup.part", "half");
  fs::create_symlink("/nonexistent", updates() / "dangling");
  ASSERT_TRUE(download_update(good_offer(), updates(), m_http));
  EXPECT_FALSE(fs::exists(updates() / "Tavoro-POS-1.3.0-x64-setup.exe"));
  EXPECT_FALSE(fs::exists(updates() / "notes.txt"));
  EXPECT_FALSE(fs::is_symlink(updates() / "dangling"));
  EXPECT_TRUE(fs::exists(updates() / "Tavoro-POS-1.3.0-x64-setup.part"));
  EXPECT_TRUE(fs::is_directory(updates() / "folder"));
  EXPECT_TRUE(fs::is_directory(updates() / "empty folder"));
}

TEST_F(UpdateServer, download_failures_give_their_texts_and_handle_the_partial_file) {
  const std::string digest = sha256_hex(s_installer);
  const std::size_t size = s_installer.size();
  enum class Partial { absent, kept, untouched };
  struct Case {
    const char* name;
    manifest::Offer offer;
    std::string error;  // exact, or a prefix when it ends with "…"
    Partial partial;
  };
  const Case cases[] = {
      {"more bytes than the manifest", offer("/files/installer.bin", size - 1, digest),
       "download is larger than the manifest says (" + std::to_string(size - 1) + ")", Partial::absent},
      {"early clean close", offer("/short/1000/installer.bin", size, digest),
       "download does not match the manifest (size 1000, sha256 " + sha256_hex(s_installer.substr(0, 1000)) + ")",
       Partial::absent},
      {"wrong digest", offer("/files/installer.bin", size, std::string(64, '0')),
       "download does not match the manifest (size " + std::to_string(size) + ", sha256 " + digest + ")",
       Partial::absent},
      {"status 404", offer("/status/404", size, digest),
       "download failed: The requested URL returned error: 404", Partial::untouched},
      {"too many redirects", offer("/redirect/6/files/installer.bin", size, digest),
       "download failed: Maximum (5) redirects followed", Partial::untouched},
      {"stall", offer("/stall/1000/installer.bin", size, digest), "download broke: …", Partial::kept},
  };
  for (const auto& c : cases) {
    fs::remove_all(updates());
    fs::create_directories(updates());
    if (c.partial == Partial::untouched) write(partial(), "earlier attempt");
    auto downloaded = download_update(c.offer, updates(), m_http);
    ASSERT_FALSE(downloaded) << c.name;
    if (c.error.ends_with("…")) {
      const std::string prefix = c.error.substr(0, c.error.size() - std::string_view("…").size());
      EXPECT_TRUE(downloaded.error().text.starts_with(prefix)) << c.name << ": " << downloaded.error().text;
      EXPECT_GT(downloaded.error().text.size(), prefix.size()) << c.name;
    } else {
      EXPECT_EQ(downloaded.error().text, c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(target())) << c.name;
    switch (c.partial) {
      case Partial::absent: EXPECT_FALSE(fs::exists(partial())) << c.name; break;
      case Partial::kept: EXPECT_EQ(read(partial()), s_installer.substr(0, 1000)) << c.name; break;
      case Partial::untouched: EXPECT_EQ(read(partial()), "earlier attempt") << c.name; break;
    }
  }
}

TEST_F(UpdateServer, file_system_failures_name_the_path) {
  write(m_data / "a file", "x");
  auto blocked = download_update(good_offer(), m_data / "a file" / "updates", m_http);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "cannot create " + (m_data / "a file" / "updates").string() + ": Not a directory");

  fs::create_directories(partial());  // the partial name is taken by a folder
  auto no_partial = download_update(good_offer(), updates(), m_http);
  ASSERT_FALSE(no_partial);
  EXPECT_EQ(no_partial.error().text, "cannot write " + partial().string() + ": Is a directory");
}

TEST_F(UpdateServer, the_loop_retries_after_a_failed_download_with_the_same_manifest) {
  const std::string name = "loop-installer.bin";
  LoopSettings settings{serve_manifest(installer_windows("/files/" + name)), updates(), m_http};
  std::vector<std::chrono::seconds> waits;
  log::Capture capture;
  const auto downloaded = update_loop(settings, [&](std::chrono::seconds interval) {
    waits.push_back(interval);
    write(s_root / "served" / name, s_installer);  // the server has the file an hour later
    return waits.size() < 3;
  });
  fs::remove(s_root / "served" / name);
  ASSERT_TRUE(downloaded) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(downloaded->installer, target());
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>{std::chrono::seconds(3600)});
  EXPECT_TRUE(capture.contains("[WARN] update: download failed: The requested URL returned error: 404"))
      << ::testing::PrintToString(capture.lines());
  EXPECT_TRUE(capture.contains("[INFO] update: 1.4.0 downloaded and verified"));
}

TEST_F(UpdateServer, the_loop_ends_when_the_wait_says_stop) {
  LoopSettings settings{serve_manifest(installer_windows()), updates(), m_http};
  settings.check.endpoint = s_server->url("/status/503");
  int passes = 0;
  log::Capture capture;
  EXPECT_FALSE(update_loop(settings, [&](std::chrono::seconds) { return ++passes < 2; }));
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[INFO] update check: unreachable: The requested URL returned error: 503",
                                 "[INFO] update check: unreachable: The requested URL returned error: 503"}));
}

}  // namespace
}  // namespace tavoro::update

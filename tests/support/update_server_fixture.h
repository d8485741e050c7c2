// The fixture of the update check and download tests: a real HTTPS server on loopback,
// trusted through a test certificate authority, a release key and an installer to serve.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "common/log.h"
#include "common/text.h"
#include "manifest/sha256.h"
#include "manifest/signing.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_folder.h"
#include "update/update.h"

namespace tavoro::update {

using Json = nlohmann::json;
namespace fs = std::filesystem;

inline std::string sha256_hex(std::string_view bytes) {
  manifest::Sha256 sha256;
  sha256.update(bytes);
  return sha256.hex();
}

using tavoro::testing::read_file;
using tavoro::testing::write_file;

class UpdateServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_temp.emplace();
    s_root = s_temp->path();
    fs::create_directories(s_root / "served");
    s_authority = new testing::TestAuthority(testing::make_test_authority(s_root / "ca"));
    s_server = new testing::HttpsServer(*s_authority, s_root / "served");
    s_keys = new manifest::KeyPair(manifest::generate_key_pair().value());
    std::mt19937 random(7);
    s_installer.resize(300'000);
    for (char& c : s_installer) c = static_cast<char>(random());
    write_file(served() / "installer.bin", s_installer);
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_authority;
    delete s_keys;
    s_temp.reset();
  }

  void SetUp() override {
    ASSERT_FALSE(s_authority->ca_file.empty()) << "the openssl command could not make the test authority";
    ASSERT_TRUE(s_server->running()) << "the test HTTPS server did not start";
    m_data = s_root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(m_data);
    fs::create_directories(m_data);
    m_http.ca_file = s_authority->ca_file;
    // Limits a loaded machine (two sanitised test programs and the Python server on two cores)
    // never reaches; the tests of the limits themselves set short ones of their own.
    m_http.stall_limit = std::chrono::seconds(20);
    m_http.connect_limit = std::chrono::milliseconds(20'000);
    m_http.manifest_time_limit = std::chrono::milliseconds(30'000);
  }

  // Serves a signed manifest under a name of its own and returns the check settings for it.
  CheckSettings serve_manifest(const Json& windows, const std::string& version = "1.4.0",
                               const std::string& min_supported = "0.5.0") {
    const Json manifest = {{"schema_version", 1},
                           {"channel", "stable"},
                           {"version", version},
                           {"min_supported", min_supported},
                           {"published_at", "2030-05-01T10:00:00Z"},
                           {"notes_url", "https://x/notes"},
                           {"windows", windows}};
    const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json";
    write_file(served() / name, manifest::sign_manifest(manifest, s_keys->private_pem).value().dump(2));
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
  // Served under /files/ (on Windows the folder of the server that ctest started).
  static fs::path served() { return s_server->folder(); }
  fs::path updates() const { return m_data / "updates"; }
  fs::path target() const { return updates() / "Tavoro-POS-1.4.0-x64-setup.exe"; }
  fs::path partial() const { return updates() / "Tavoro-POS-1.4.0-x64-setup.part"; }
  std::size_t installer_requests() const {
    const std::string log = s_server->requests();
    std::size_t count = 0;
    for (std::size_t at = log.find("/installer.bin"); at != std::string::npos;
         at = log.find("/installer.bin", at + 1)) {
      ++count;
    }
    return count;
  }

  static inline std::optional<tavoro::testing::TempFolder> s_temp;
  static inline fs::path s_root;
  static inline testing::TestAuthority* s_authority = nullptr;
  static inline testing::HttpsServer* s_server = nullptr;
  static inline manifest::KeyPair* s_keys = nullptr;
  static inline std::string s_installer;
  fs::path m_data;
  HttpSettings m_http;
};

}  // namespace tavoro::update

// The update check and the installer download against a real HTTPS server on loopback,
// trusted through a test certificate authority.
#include "tests/support/update_server_fixture.h"

#include "tests/support/build_machine_path.h"

namespace tavoro::update {
namespace {

TEST_F(UpdateServer, a_newer_signed_release_is_offered_and_advances_the_mark) {
  // Success must also leave the log empty; the captured lines are printed only to explain a
  // failure.
  const CheckSettings settings = serve_manifest(installer_windows(), "1.4.0", "0.6.0");
  log::Capture capture;
  const auto offer = check_for_update(settings, m_http);
  ASSERT_TRUE(offer) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(offer->version, "1.4.0");
  EXPECT_FALSE(offer->dismissible);
  EXPECT_EQ(offer->size, s_installer.size());
  // The mark records the accepted manifest's published_at and version.
  EXPECT_EQ(read_file(settings.mark_file), R"({"published_at":"2030-05-01T10:00:00Z","version":"1.4.0"})");
  EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
}

TEST_F(UpdateServer, a_gzip_encoded_manifest_and_redirects_are_followed) {
  CheckSettings settings = serve_manifest(installer_windows());
  // The manifest's file name is the endpoint's last path segment; the routes below put their own
  // prefix in front of it.
  const std::string name = settings.endpoint.substr(settings.endpoint.rfind('/') + 1);
  settings.endpoint = s_server->url("/redirect/5/gzip/" + name);
  EXPECT_TRUE(check_for_update(settings, m_http));
  // Five redirects pass and a sixth is refused with the client's "Maximum (5) redirects followed".
  settings.endpoint = s_server->url("/redirect/6/gzip/" + name);
  log::Capture capture;
  EXPECT_FALSE(check_for_update(settings, m_http));
  EXPECT_TRUE(capture.contains("[INFO] update check: unreachable: Maximum (5) redirects followed"))
      << ::testing::PrintToString(capture.lines());
}

// A redirect is followed to another absolute or scheme-relative https URL, never to plain http.
TEST_F(UpdateServer, a_redirect_may_lead_anywhere_on_https_but_not_to_plain_http) {
  CheckSettings settings = serve_manifest(installer_windows());
  const std::string name = settings.endpoint.substr(settings.endpoint.rfind('/') + 1);
  // The redirect target is embedded in a single path segment, so its ':' and '/' are
  // percent-encoded.
  const std::string authority = "127.0.0.1%3A" + std::to_string(s_server->port());
  settings.endpoint = s_server->url("/location/https%3A%2F%2F" + authority + "%2Ffiles%2F" + name);
  EXPECT_TRUE(check_for_update(settings, m_http));
  // The mark is removed between passes so the same manifest is accepted again rather than skipped.
  fs::remove(settings.mark_file);
  // A scheme-relative Location with a fragment still resolves to https and is followed.
  settings.endpoint = s_server->url("/location/%2F%2F" + authority + "%2Ffiles%2F" + name + "%23fragment");
  EXPECT_TRUE(check_for_update(settings, m_http));
  fs::remove(settings.mark_file);
  settings.endpoint = s_server->url("/location/http%3A%2F%2F" + authority + "%2Ffiles%2F" + name);
  log::Capture capture;
  // A redirect to plain http fails as unreachable, so nothing is accepted and no mark is written.
  EXPECT_FALSE(check_for_update(settings, m_http));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("[INFO] update check: unreachable: Protocol \"http\" not supported"))
      << capture.lines()[0];
  EXPECT_FALSE(fs::exists(settings.mark_file));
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
  // Clearing ca_file leaves only the system roots, which do not include the test authority; the
  // first check must therefore fail on the certificate.
  http.ca_file.clear();
  {
    log::Capture capture;
    EXPECT_FALSE(check_for_update(settings, http));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].starts_with("[INFO] update check: unreachable: SSL certificate problem"))
        << capture.lines()[0];
  }
  // Adding the authority's PEM as an extra lets both the check and the download with the same
  // settings reach the server.
  http.extra_ca_pem = read_file(s_authority->ca_file);
  const auto offer = check_for_update(settings, http);
  ASSERT_TRUE(offer);
  const auto downloaded = download_update(*offer, m_data / "updates", http);
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  EXPECT_EQ(read_file(downloaded->installer), s_installer);
}

TEST_F(UpdateServer, check_failures_are_logged_and_give_nothing) {
  const CheckSettings good = serve_manifest(installer_windows());
  struct Case {
    const char* name;
    std::function<void(CheckSettings&, HttpSettings&)> change;
    const char* line;
  };
  // Each case changes one setting of fresh copies of the working settings. Every case must log
  // exactly one line and never write the mark.
  const Case cases[] = {
      {"status 404", [](CheckSettings& s, HttpSettings&) { s.endpoint = s_server->url("/status/404"); },
       "[INFO] update check: unreachable: The requested URL returned error: 404"},
      {"oversized body", [](CheckSettings&, HttpSettings& h) { h.manifest_size_limit = 100; },
       "[INFO] update check: unreachable: the manifest is larger than 100 bytes"},
      {"plain http",
       [](CheckSettings& s, HttpSettings&) {
         s.endpoint = "http://127.0.0.1:" + std::to_string(s_server->port()) + "/files/x";
       },
       nullptr},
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
    if (c.line != nullptr)
      EXPECT_EQ(capture.lines()[0], c.line) << c.name;
    else
      EXPECT_TRUE(capture.lines()[0].starts_with("[INFO] update check: unreachable: ")) << capture.lines()[0];
    EXPECT_FALSE(fs::exists(settings.mark_file)) << c.name;
  }
}

// The manifest's limit covers the whole exchange: a server that sends the first bytes and
// then nothing is given up when the limit is reached.
TEST_F(UpdateServer, a_manifest_that_stalls_is_given_up_at_the_time_limit) {
  CheckSettings settings = serve_manifest(installer_windows());
  const std::string name = settings.endpoint.substr(settings.endpoint.rfind('/') + 1);
  settings.endpoint = s_server->url("/stall/10/" + name);
  HttpSettings http = m_http;
  // A one-second limit on the whole exchange ends a response that started and then went silent,
  // even though data did arrive at first.
  http.manifest_time_limit = std::chrono::milliseconds(1000);
  log::Capture capture;
  EXPECT_FALSE(check_for_update(settings, http));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("[INFO] update check: unreachable: Operation timed out after"))
      << capture.lines()[0];
}

TEST_F(UpdateServer, the_system_roots_do_not_trust_the_test_authority) {
  const CheckSettings settings = serve_manifest(installer_windows());
  HttpSettings http = m_http;
  // Without ca_file the system roots alone are used, and they do not include the test authority.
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
  // The system's reason follows the path (update_server_linux_test.cc has the Linux text).
  const std::string warning =
      "[WARN] update check: could not save mark: " + (m_data / "missing" / "manifest-seen.tmp").string() + ": ";
  // Exactly one line: the warning. The reason after the path varies by system, so it is only
  // required to be non-empty.
  ASSERT_EQ(capture.lines().size(), 1u) << ::testing::PrintToString(capture.lines());
  EXPECT_TRUE(capture.lines()[0].starts_with(warning)) << capture.lines()[0];
  EXPECT_GT(capture.lines()[0].size(), warning.size());
}

TEST_F(UpdateServer, an_older_manifest_than_the_mark_is_skipped) {
  const CheckSettings settings = serve_manifest(installer_windows());
  // 11:00:00+01:00 is the same instant as the manifest's 10:00:00Z, and an equal instant is not
  // older, so the manifest is accepted.
  write_file(settings.mark_file, R"({"published_at":"2030-05-01T11:00:00+01:00","version":"1.3.0"})");
  EXPECT_TRUE(check_for_update(settings, m_http));  // the same instant is not older
  // 10:00:01Z is one second after the manifest's 10:00:00Z, so the manifest is skipped and the
  // mark file keeps this value.
  write_file(settings.mark_file, R"({"published_at":"2030-05-01T10:00:01Z","version":"1.3.0"})");
  log::Capture capture;
  EXPECT_FALSE(check_for_update(settings, m_http));
  EXPECT_TRUE(capture.contains("[INFO] update check: skip: older than the high-water mark"));
  EXPECT_EQ(read_file(settings.mark_file), R"({"published_at":"2030-05-01T10:00:01Z","version":"1.3.0"})");
}

TEST_F(UpdateServer, the_installer_is_downloaded_verified_and_made_runnable) {
  log::Capture capture;
  auto downloaded = download_update(good_offer(), updates(), m_http);
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  // good_offer() is dismissible, and the result names the final target, not the partial file.
  EXPECT_EQ(*downloaded, (DownloadedUpdate{"1.4.0", target(), true}));
  EXPECT_EQ(read_file(target()), s_installer);
  // The partial file was renamed onto the target, so none is left behind.
  EXPECT_FALSE(fs::exists(partial()));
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
  // The second call sends no request: the target's digest matches the lower-cased upper-case
  // digest, so the file is reused.
  EXPECT_EQ(installer_requests(), before);
  EXPECT_TRUE(capture.contains("[INFO] update: 1.4.0 is already downloaded"));
}

TEST_F(UpdateServer, a_corrupted_installer_is_downloaded_again) {
  fs::create_directories(updates());
  write_file(target(), "corrupted");
  // A target with the wrong content costs exactly one more request and is replaced.
  const std::size_t before = installer_requests();
  ASSERT_TRUE(download_update(good_offer(), updates(), m_http));
  EXPECT_EQ(installer_requests(), before + 1);
  EXPECT_EQ(read_file(target()), s_installer);
}

TEST_F(UpdateServer, stray_files_go_while_partial_downloads_and_folders_stay) {
  fs::create_directories(updates() / "folder");
  fs::create_directories(updates() / "empty folder");
  write_file(updates() / "Tavoro-POS-1.3.0-x64-setup.exe", "old");
  write_file(updates() / "notes.txt", "stray");
  // The older version's .part file survives cleaning just like the current partial name; only
  // regular non-.part files go.
  write_file(updates() / "Tavoro-POS-1.3.0-x64-setup.part", "half");
  ASSERT_TRUE(download_update(good_offer(), updates(), m_http));
  EXPECT_FALSE(fs::exists(updates() / "Tavoro-POS-1.3.0-x64-setup.exe"));
  EXPECT_FALSE(fs::exists(updates() / "notes.txt"));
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
      {"status 404", offer("/status/404", size, digest), "download failed: The requested URL returned error: 404",
       Partial::untouched},
      {"too many redirects", offer("/redirect/6/files/installer.bin", size, digest),
       "download failed: Maximum (5) redirects followed", Partial::untouched},
      {"stall", offer("/stall/1000/installer.bin", size, digest), "download broke: …", Partial::kept},
  };
  // The stall is given up after a second of silence.
  HttpSettings http = m_http;
  http.stall_limit = std::chrono::seconds(1);
  for (const auto& c : cases) {
    // Each case starts from an empty updates folder; only the untouched cases get an earlier
    // partial.
    fs::remove_all(updates());
    fs::create_directories(updates());
    if (c.partial == Partial::untouched) write_file(partial(), "earlier attempt");
    auto downloaded = download_update(c.offer, updates(), http);
    ASSERT_FALSE(downloaded) << c.name;
    // A trailing "…" means only the prefix is fixed and some system text must follow it.
    if (c.error.ends_with("…")) {
      const std::string prefix = c.error.substr(0, c.error.size() - std::string_view("…").size());
      EXPECT_TRUE(downloaded.error().text.starts_with(prefix)) << c.name << ": " << downloaded.error().text;
      EXPECT_GT(downloaded.error().text.size(), prefix.size()) << c.name;
    } else {
      EXPECT_EQ(downloaded.error().text, c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(target())) << c.name;
    switch (c.partial) {
      case Partial::absent:
        EXPECT_FALSE(fs::exists(partial())) << c.name;
        break;
      case Partial::kept:
        EXPECT_EQ(read_file(partial()), s_installer.substr(0, 1000)) << c.name;
        break;
      case Partial::untouched:
        EXPECT_EQ(read_file(partial()), "earlier attempt") << c.name;
        break;
    }
  }
}

// The system's reasons follow the paths (update_server_linux_test.cc has the Linux texts).
TEST_F(UpdateServer, file_system_failures_name_the_path) {
  write_file(m_data / "a file", "x");
  auto blocked = download_update(good_offer(), m_data / "a file" / "updates", m_http);
  // Same setup as the Linux test, but only the path part of the message is checked, since the
  // system's wording differs.
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text.starts_with("cannot create " + (m_data / "a file" / "updates").string() + ": "))
      << blocked.error().text;

  fs::create_directories(partial());  // the partial name is taken by a folder
  auto no_partial = download_update(good_offer(), updates(), m_http);
  ASSERT_FALSE(no_partial);
  EXPECT_TRUE(no_partial.error().text.starts_with("cannot write " + partial().string() + ": "))
      << no_partial.error().text;
}

// Roots of the system's in a file of their own: none of them signed the test server's
// certificate, so the server is refused, whether they replace the roots or are added to them.
TEST_F(UpdateServer, authorities_that_did_not_sign_the_servers_certificate_are_not_trusted) {
  const auto bundle = tavoro::testing::build_machine_path("/etc/ssl/certs/ca-certificates.crt");
  // Skipped on machines without that bundle.
  if (!fs::exists(bundle)) GTEST_SKIP() << "no " << bundle.string();
  const CheckSettings settings = serve_manifest(installer_windows());
  HttpSettings instead = m_http;
  instead.ca_file = bundle;
  HttpSettings added = instead;
  added.extra_ca_pem = read_file(bundle);
  // Whether the bundle replaces the roots or is added to them, the server's certificate stays
  // unverified.
  for (const HttpSettings* http : {&instead, &added}) {
    log::Capture capture;
    EXPECT_FALSE(check_for_update(settings, *http));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].starts_with("[INFO] update check: unreachable: SSL certificate problem"))
        << capture.lines()[0];
  }
}

TEST_F(UpdateServer, the_loop_retries_after_a_failed_download_with_the_same_manifest) {
  const std::string name = "loop-installer.bin";
  LoopSettings settings{serve_manifest(installer_windows("/files/" + name)), updates(), m_http};
  std::vector<std::chrono::seconds> waits;
  log::Capture capture;
  const auto downloaded = update_loop(settings, [&](std::chrono::seconds interval) {
    waits.push_back(interval);
    // The first pass gets a 404 because the file is not served yet. The wait then publishes it,
    // the second pass succeeds, and so the loop waits only once, using the default 3600 seconds.
    write_file(served() / name, s_installer);  // the server has the file an hour later
    return waits.size() < 3;
  });
  // The served file is removed after the test so it does not reach other tests.
  fs::remove(served() / name);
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
  // The first wait answers true and the second false: two checks, two identical log lines, and no
  // installer returned.
  EXPECT_FALSE(update_loop(settings, [&](std::chrono::seconds) { return ++passes < 2; }));
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[INFO] update check: unreachable: The requested URL returned error: 503",
                                      "[INFO] update check: unreachable: The requested URL returned error: 503"}));
}

}  // namespace
}  // namespace tavoro::update

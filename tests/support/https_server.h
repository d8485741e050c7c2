// Test support: a test certificate authority made with the openssl command, and the
// loopback HTTPS server of https_server.py run as a real process. On Linux the test program
// makes both; the Windows tests run under wine, which cannot start Linux programs, so there
// ctest starts them before the tests (https_server_service.sh) and these find them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tavoro::update::testing {

struct TestAuthority {
  std::filesystem::path ca_file;      // trusted by the client under test
  std::filesystem::path server_cert;  // for 127.0.0.1 and localhost
  std::filesystem::path server_key;
};

// Makes the authority and a server certificate in the folder; empty paths on failure.
// Windows: the service's authority, wherever the folder.
TestAuthority make_test_authority(const std::filesystem::path& folder);

class HttpsServer {
 public:
  // Serves `folder` (see https_server.py for the paths) on `port`, by default a free one.
  // Windows: the service's server, which serves a folder of its own.
  HttpsServer(const TestAuthority& authority, const std::filesystem::path& folder, int port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool running() const { return m_port != 0; }
  // The folder served under /files/.
  const std::filesystem::path& folder() const { return m_folder; }
  int port() const { return m_port; }
  std::string url(std::string_view path) const;
  // The request paths received so far, one per line.
  std::string requests() const;

 private:
  std::filesystem::path m_folder;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace tavoro::update::testing

// Windows: the authority and the HTTPS server that https_server_service.sh started for the
// tests under wine, found in its folder on the Linux side (drive Z:).
#include "tests/support/https_server.h"

#include <fstream>
#include <iterator>

#include "tests/support/build_machine_path.h"

namespace tavoro::update::testing {
namespace {

std::filesystem::path service_root() { return tavoro::testing::build_machine_path(TAVORO_HTTPS_SERVER_ROOT); }

}  // namespace

TestAuthority make_test_authority(const std::filesystem::path&) {
  const auto folder = service_root() / "ca";
  if (!std::filesystem::exists(folder / "server.pem")) return {};
  return {folder / "ca.pem", folder / "server.pem", folder / "server.key"};
}

HttpsServer::HttpsServer(const TestAuthority&, const std::filesystem::path&, int)
    : m_folder(service_root() / "served") {
  std::ifstream in(service_root() / "port");
  if (!(in >> m_port)) m_port = 0;
}

HttpsServer::~HttpsServer() = default;

}  // namespace tavoro::update::testing

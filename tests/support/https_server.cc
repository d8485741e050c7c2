// The test HTTPS server's addresses and the requests it logged, the same on both systems.
#include "tests/support/https_server.h"

#include "tests/support/temp_folder.h"

namespace tavoro::update::testing {

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::string HttpsServer::requests() const { return tavoro::testing::read_file(m_folder / "requests.log"); }

}  // namespace tavoro::update::testing

// The test HTTPS server's addresses and the requests it logged, the same on both systems.
#include "tests/support/https_server.h"

#include <fstream>
#include <iterator>

namespace tavoro::update::testing {

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::string HttpsServer::requests() const {
  std::ifstream in(m_folder / "requests.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tavoro::update::testing

// Fuzz target: the release server's answer as the update check reads it, served byte for byte
// on loopback to the shell's HTTP client with the update's rules (a bounded body, gzip decoded,
// a status of 400 or more a failure); the body then goes to the manifest reader, and a
// redirect's Location to its resolution. Plain HTTP here, and the redirect is handed back
// rather than followed, so that no input sends the client anywhere but this server. Never a
// crash, never a manifest accepted (no input can sign one with a fresh key).
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "http/http.h"
#include "manifest/manifest.h"
#include "manifest/signing.h"
#include "platform/tcp.h"

namespace {

// Answers every connection with the current input, then closes it.
class RawServer {
 public:
  RawServer() {
    auto listener = tavoro::platform::TcpListener::bind_loopback(0);
    if (!listener) __builtin_trap();
    m_port = listener->port();
    std::thread([this, listener = std::move(*listener)]() mutable { serve(listener); }).detach();
  }
  std::uint16_t port() const { return m_port; }
  void answer_with(std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    m_answer.assign(bytes);
  }

 private:
  [[noreturn]] void serve(tavoro::platform::TcpListener& listener) {
    for (;;) {
      auto connection = listener.accept();
      if (!connection) continue;
      (void)connection->set_read_timeout(std::chrono::seconds(1));
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto got = connection->read(buffer);
        if (!got || *got == 0) break;
        request.append(buffer, *got);
      }
      std::string answer;
      {
        std::lock_guard lock(m_mutex);
        answer = m_answer;
      }
      (void)connection->write_all(answer);
      connection->close();
    }
  }

  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  std::string m_answer;
};

class BoundedBody final : public tavoro::http::Receiver {
 public:
  bool start_body() override { return true; }
  bool take(std::string_view piece) override {
    if (body.size() + piece.size() > 64 * 1024) return false;
    body.append(piece);
    return true;
  }
  std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RawServer server;
  static const tavoro::manifest::KeyPair keys = tavoro::manifest::generate_key_pair().value();
  static const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pos/latest.json";
  server.answer_with(std::string_view(reinterpret_cast<const char*>(data), size));

  tavoro::http::Request request;
  request.url = url;
  request.schemes = tavoro::http::Schemes::http_and_https;
  request.follow_redirects = false;
  request.error_status_fails = true;
  request.through_proxy = false;
  request.fresh_connection = true;
  request.decode_gzip = true;
  request.limits.total = std::chrono::seconds(2);
  BoundedBody sink;
  const auto outcome = tavoro::http::get(request, sink);
  if (!outcome.answer) return 0;
  if (!outcome.answer->location.empty()) (void)tavoro::http::redirect_target(url, outcome.answer->location);
  if (tavoro::manifest::parse_manifest(tavoro::text::utf8_lossy(sink.body), keys.public_pem)) __builtin_trap();
  return 0;
}

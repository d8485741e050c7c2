// A small real HTTP server on a loopback port for the tests of the shell's HTTP clients (the
// readiness probe, the launch). Each request gets the answer the handler gives for its
// number (0, 1, ...), path and X-Launch-Secret header; the requests are kept. One thread of
// its own serves one connection at a time; the other members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/tcp.h"

namespace tavoro::testing {

// A small real HTTP server on a loopback port. Each request gets the answer the handler
// gives for its number (0, 1, ...), path and X-Launch-Secret header; the requests are kept.
class HttpTestServer {
 public:
  struct Request {
    std::string path;
    std::string secret;  // empty when the header was absent
  };
  using Handler = std::function<std::string(int number, const Request& request)>;

  // Until `listen_after` has passed the port refuses connections (it was free when chosen and
  // is bound only then).
  explicit HttpTestServer(Handler handler, std::chrono::milliseconds listen_after = std::chrono::milliseconds(0))
      : m_handler(std::move(handler)) {
    if (listen_after.count() == 0) {
      listen(0);
      m_port = m_listener->port();
    } else {
      m_port = platform::free_loopback_port().value();
    }
    m_thread = std::thread([this, listen_after] {
      if (listen_after.count() > 0) {
        std::this_thread::sleep_for(listen_after);
        listen(m_port);
      }
      serve();
      m_done = true;
    });
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;
  ~HttpTestServer() {
    m_stop = true;
    // A connection of its own wakes the accept; until the server listens it is refused.
    const auto address = platform::resolve("127.0.0.1", m_port).value().front();
    while (!m_done) {
      (void)platform::try_connect(address, std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_thread.join();
  }

  std::uint16_t port() const { return m_port; }
  std::vector<Request> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

  static std::string answer(int status, std::string extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n" + extra_headers +
           "\r\nok";
  }

 private:
  void listen(std::uint16_t port) {
    auto bound = platform::TcpListener::bind_loopback(port);
    if (bound) m_listener.emplace(std::move(*bound));
  }

  void serve() {
    while (m_listener && !m_stop) {
      auto connection = m_listener->accept();
      if (!connection || m_stop) continue;
      (void)connection->set_read_timeout(std::chrono::seconds(5));
      std::string received;
      char buffer[4096];
      while (received.find("\r\n\r\n") == std::string::npos) {
        const auto got = connection->read(buffer);
        if (!got || *got == 0) break;
        received.append(buffer, *got);
      }
      Request request;
      const auto space = received.find(' ');
      request.path = received.substr(space + 1, received.find(' ', space + 1) - space - 1);
      const auto header = received.find("\r\nX-Launch-Secret: ");
      if (header != std::string::npos) {
        const auto start = header + 19;
        request.secret = received.substr(start, received.find("\r\n", start) - start);
      }
      int number;
      {
        std::lock_guard lock(m_mutex);
        number = static_cast<int>(m_requests.size());
        m_requests.push_back(request);
      }
      const std::string reply = m_handler(number, request);
      if (!reply.empty()) (void)connection->write_all(reply);
      connection->close();
    }
  }

  Handler m_handler;
  std::optional<platform::TcpListener> m_listener;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{false};
  mutable std::mutex m_mutex;
  std::vector<Request> m_requests;
  std::thread m_thread;
};

}  // namespace tavoro::testing

// The probe's rules on top of the shell's HTTP client (http/http.h): the till server is asked
// on loopback, never through a proxy; every request opens a new connection, so a server that accepted and then
// hung costs at most one attempt; and redirects are followed here rather than by the client,
// so that the secret header goes only to the till server's own address.
#include "till_server/readiness.h"

#include <thread>

#include "http/http.h"

namespace tavoro::till_server {
namespace {

constexpr int max_redirects = 5;

enum class Attempt { ready, refused, not_ready };

// One GET of the probe: no proxy, a new connection closed afterwards, the answer's body read to
// its end within `limit`, a redirect handed back rather than followed; the launch secret only
// when the address is the till server's own.
http::Outcome health_request(const std::string& address, bool own, std::string_view secret,
                             std::chrono::milliseconds limit) {
  http::Request request;
  request.url = address;
  request.schemes = http::Schemes::http_and_https;
  request.follow_redirects = false;
  request.error_status_fails = false;
  request.through_proxy = false;
  request.fresh_connection = true;
  if (own) request.headers.push_back("X-Launch-Secret: " + std::string(secret));
  request.limits.total = limit;
  http::Discard body;
  return http::get(request, body);
}

// One attempt: ready when an answer 200 arrived within the attempt's limit; refused when the
// till server's port did not take the connection (the request never reached a server).
Attempt probe_once(std::uint16_t port, std::string_view secret, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  for (int hop = 0; hop <= max_redirects; ++hop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Attempt::not_ready;
    const http::Outcome outcome = health_request(address, is_till_server_url(address, port), secret, left);
    if (!outcome.answer) return outcome.refused && hop == 0 ? Attempt::refused : Attempt::not_ready;
    const http::Answer& answer = *outcome.answer;
    if (answer.status == 200) return Attempt::ready;
    if (answer.status / 100 != 3 || answer.location.empty()) return Attempt::not_ready;
    auto next = http::redirect_target(address, answer.location);
    if (!next) return Attempt::not_ready;
    address = std::move(*next);
  }
  return Attempt::not_ready;
}

}  // namespace

bool is_till_server_url(std::string_view url, std::uint16_t port) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  if (!url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool probe_health(std::uint16_t port, std::string_view launch_secret, std::chrono::milliseconds limit) {
  return probe_once(port, launch_secret, limit) == Attempt::ready;
}

Status wait_until_ready(std::uint16_t port, std::string_view launch_secret, int seconds, till_server::Backend& backend,
                        const ProbeTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Until the port first takes a connection no request has reached the server, so the next
  // try comes after the short listening poll instead of the pause between attempts: the first
  // request goes out as soon as the server listens.
  bool reached_server = false;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(reached_server ? timing.pause : timing.listening_poll);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("the server did not answer in " + std::to_string(seconds) + " s");
    }
    if (backend.server_gone()) return fail("the server exited before it was ready");
    const Attempt attempt = probe_once(port, launch_secret, timing.attempt);
    if (attempt == Attempt::ready) return {};
    if (attempt != Attempt::refused) reached_server = true;
  }
}

}  // namespace tavoro::till_server

// The probe's rules on top of the shell's HTTP client (http/http.h): the till server is asked
// on loopback, never through a proxy; every request opens a new connection, so a server that accepted and then
// hung costs at most one attempt; and redirects are followed here rather than by the client,
// so that the secret header goes only to the till server's own address, and only once that
// address's listener is proven to be the till server's process (platform/port_holder.h): a
// program that took the port first never sees the secret.
#include "till_server/readiness.h"

#include <thread>

#include "http/http.h"
#include "platform/port_holder.h"

namespace tavoro::till_server {
namespace {

constexpr int max_redirects = 5;

enum class Attempt { ready, refused, not_ready, unproven };

// Why the till server's port is not proven to be the till server's.
std::string unproven_port(std::uint16_t port, const Result<platform::PortHolding>& holding) {
  const std::string name = "the till server's port " + std::to_string(port);
  if (!holding) return "could not tell who holds " + name + ": " + holding.error().text;
  if (holding->holder == platform::PortHolder::nobody) return "nothing listens on " + name;
  return name + " is held by another program (" + holding->who + ")";
}

struct AttemptOutcome {
  Attempt attempt = Attempt::not_ready;
  std::string why;  // for unproven: the reason, for the failure text
};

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
// till server's port did not take the connection (the request never reached a server);
// unproven when another program holds the till server's port (or its holder cannot be told). Every request to the till server's own
// address is preceded by the proof that its listener belongs to `server` (a process id).
AttemptOutcome probe_once(std::uint16_t port, std::string_view secret, int server, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  for (int hop = 0; hop <= max_redirects; ++hop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {Attempt::not_ready, {}};
    const bool own = is_till_server_url(address, port);
    if (own) {
      const auto holding = platform::loopback_port_holder(port, server);
      if (holding && holding->holder == platform::PortHolder::nobody) {
        return {hop == 0 ? Attempt::refused : Attempt::not_ready, {}};
      }
      if (!holding || holding->holder != platform::PortHolder::process_tree) {
        return {Attempt::unproven, unproven_port(port, holding)};
      }
    }
    const http::Outcome outcome = health_request(address, own, secret, left);
    if (!outcome.answer) return {outcome.refused && hop == 0 ? Attempt::refused : Attempt::not_ready, {}};
    const http::Answer& answer = *outcome.answer;
    if (answer.status == 200) return {Attempt::ready, {}};
    if (answer.status / 100 != 3 || answer.location.empty()) return {Attempt::not_ready, {}};
    auto next = http::redirect_target(address, answer.location);
    if (!next) return {Attempt::not_ready, {}};
    address = std::move(*next);
  }
  return {Attempt::not_ready, {}};
}

}  // namespace

bool is_till_server_url(std::string_view url, std::uint16_t port) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  if (!url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Status prove_till_server_port(std::uint16_t port, int server) {
  const auto holding = platform::loopback_port_holder(port, server);
  if (holding && holding->holder == platform::PortHolder::process_tree) return {};
  return fail(unproven_port(port, holding));
}

bool probe_health(std::uint16_t port, std::string_view launch_secret, int server, std::chrono::milliseconds limit) {
  return probe_once(port, launch_secret, server, limit).attempt == Attempt::ready;
}

Status wait_until_ready(std::uint16_t port, std::string_view launch_secret, int seconds, till_server::Backend& backend,
                        const ProbeTiming& timing, std::optional<int> listener_process) {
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
    const auto server = backend.server_id();
    if (!server || backend.server_gone()) return fail("the server exited before it was ready");
    const AttemptOutcome outcome = probe_once(port, launch_secret, listener_process.value_or(*server), timing.attempt);
    switch (outcome.attempt) {
      case Attempt::ready:
        return {};
      case Attempt::unproven:
        return fail(outcome.why + ": the launch secret was not sent");
      case Attempt::refused:
        break;
      case Attempt::not_ready:
        reached_server = true;
        break;
    }
  }
}

}  // namespace tavoro::till_server

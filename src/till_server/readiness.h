// The readiness probe: waits until the till server answers GET /healthz with 200, its
// process ends, or the time limit passes. Runs on, and blocks, the thread of a launch; the
// same on every system (its requests go through the shell's HTTP client, http/http.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "till_server/backend.h"

namespace tavoro::till_server {

struct ProbeTiming {
  std::chrono::milliseconds pause{150};     // between attempts
  std::chrono::milliseconds attempt{2000};  // one whole request, redirects included
  // Between connection tries while the port still refuses, before any request reached the
  // server: a refused connection costs the server nothing.
  std::chrono::milliseconds listening_poll{5};
};

// Success at the first answer 200 (after at most 5 redirects). Attempts that reached the
// server are `pause` apart; while the port still refuses connections (the server does not
// listen yet) it is tried every `listening_poll`. Failures, exactly:
// "the server did not answer in {seconds} s" and "the server exited before it was ready", or,
// at once, when the port's listener is not the till server's, prove_till_server_port's
// failure followed by ": the launch secret was not sent".
// The launch secret goes in X-Launch-Secret, and only to the till server itself
// (http://127.0.0.1:{port}) once its listener is proven to be the server's in Backend's slot
// (or, when `listener_process` is given, that process's); a redirect elsewhere is followed
// without it.
Status wait_until_ready(std::uint16_t port, std::string_view launch_secret, int seconds, till_server::Backend& backend,
                        const ProbeTiming& timing = {}, std::optional<int> listener_process = std::nullopt);

// One health request with the probe's rules (the secret only to the till server itself once
// its listener is proven to be `server`'s, a fresh connection, redirects followed): true when
// it ends in an answer 200 within `limit`.
bool probe_health(std::uint16_t port, std::string_view launch_secret, int server, std::chrono::milliseconds limit);

// Proves that every listener a connection to 127.0.0.1:{port} can reach belongs to `server` (a
// process id) or one of its descendants: on Linux its user is this program's and its socket
// is open in that process tree, on Windows its owning process is in the tree. Failures:
// "the till server's port {port} is held by another program ({who})",
// "nothing listens on the till server's port {port}", or
// "could not tell who holds the till server's port {port}: {message}".
Status prove_till_server_port(std::uint16_t port, int server);

// Whether a URL is on this run's till server: "http://127.0.0.1:{port}" exactly as written,
// followed by nothing, a path, a query or a fragment.
bool is_till_server_url(std::string_view url, std::uint16_t port);

}  // namespace tavoro::till_server

// The shell's one HTTP client, a GET over the system's library (libcurl on Linux, WinHTTP on
// Windows) with the same behaviour on both: redirects followed by the client (at most 5,
// resolved with url.h) or handed back, the server's certificate checked against the system's
// roots or the given authorities, the caller's time limits, a gzip answer decoded on request,
// and libcurl's words for every failure. The callers add their own rules on top: the update
// check and download (src/update) go over HTTPS only and bound their bodies; the readiness
// probe (src/till_server/readiness.cc) goes to loopback, follows its redirects itself and
// decides which hop carries the launch secret.
// Any thread; each request is independent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavoro::http {

// The time limits of one request: either one for the whole exchange, redirects included, or
// one for connecting and one for every wait for data (a download, however long it takes).
struct Limits {
  std::optional<std::chrono::milliseconds> total;
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::seconds> stall;
};

// The authorities a server's certificate must lead to.
struct Trust {
  // Certificate authorities to trust instead of the system's roots; empty: the system's roots.
  std::filesystem::path ca_file;
  // PEM certificates trusted in addition to the roots above; empty when there are none.
  std::string extra_pem;
};

// Takes the final answer's body. A false answer stops the transfer.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The final answer's headers are in and its body follows.
  virtual bool start_body() = 0;
  virtual bool take(std::string_view piece) = 0;
};

enum class Schemes { https, http_and_https };

struct Request {
  std::string_view url;
  // The schemes the URL and every redirect may have.
  Schemes schemes = Schemes::https;
  // Redirects are followed (at most 5); otherwise a redirect is the final answer.
  bool follow_redirects = true;
  // An answer of 400 or more is a failure ("The requested URL returned error: {status}");
  // otherwise it is an answer like any other.
  bool error_status_fails = true;
  // The system's proxy settings are used; otherwise the request never goes through a proxy.
  bool through_proxy = true;
  // A new connection, closed afterwards: nothing is reused from or kept for another request.
  bool fresh_connection = false;
  // Header lines of the caller's ("Name: value"), sent on every hop.
  std::vector<std::string> headers;
  Limits limits;
  // A gzip-encoded answer is decoded; the request still names no encoding of its own.
  bool decode_gzip = false;
  Trust trust;
};

// The final answer: its status and, for a redirect handed back, its Location as sent.
struct Answer {
  int status = 0;
  std::string location;
};

struct Outcome {
  // The error is the client's description of what failed (also when the receiver stopped
  // the transfer: the receiver then knows better).
  Result<Answer> answer;
  // The server's address did not take the connection (the last request reached no server).
  bool refused = false;
};

Outcome get(const Request& request, Receiver& receiver);

// The URL a redirect's Location leads to from `base` (url.h's resolution), without a fragment,
// which is never sent.
Result<std::string> redirect_target(std::string_view base, std::string_view location);

// Drops the body; the request still reads it to its end.
class Discard : public Receiver {
 public:
  bool start_body() override { return true; }
  bool take(std::string_view) override { return true; }
};

}  // namespace tavoro::http

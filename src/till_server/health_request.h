// One HTTP exchange of the readiness probe, without its rules: the probe (readiness.cc)
// decides where to go, which hops carry the launch secret and when to follow a redirect.
// libcurl on Linux (health_request_linux.cc), WinHTTP on Windows (health_request_win.cc).
// Any thread; each call is independent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavoro::till_server {

struct HealthAnswer {
  enum class Outcome {
    answered,  // a whole answer arrived: status and, for a redirect, its Location
    refused,   // the address did not take the connection
    failed,    // anything else: a time-out, a broken or incomplete answer, a bad address
  };
  Outcome outcome = Outcome::failed;
  int status = 0;
  std::string location;  // the Location header as sent; empty when there was none
};

// GET `url` (http or https) on a new connection that is closed afterwards, never through a
// proxy and without following redirects; the whole exchange, the answer's body read to its
// end, within `limit`. `secret`, when given, goes in the X-Launch-Secret header.
HealthAnswer get_health(const std::string& url, std::optional<std::string_view> secret,
                        std::chrono::milliseconds limit);

}  // namespace tavoro::till_server

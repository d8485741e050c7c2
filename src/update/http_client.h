// The HTTP client of the manifest check and the installer download, with the same rules on
// every system (libcurl on Linux, WinHTTP on Windows): GET over HTTPS only, also after
// redirects (at most 5); the server's certificate verified against the system's roots or the
// given authorities; a status of 400 or more is a failure; the caller's time limits.
// Any thread; each request is independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavoro::update {

struct HttpSettings {
  std::chrono::milliseconds manifest_time_limit{10'000};  // the whole manifest exchange
  std::size_t manifest_size_limit = 10 * 1024 * 1024;
  std::chrono::milliseconds connect_limit{15'000};  // installer: connecting
  std::chrono::seconds stall_limit{60};             // installer: every wait for data
  // Certificate authorities to trust instead of the system's roots (tests hand over their
  // own authority here); empty in the shell.
  std::filesystem::path ca_file;
  // PEM certificates trusted in addition to the roots above, for a private release server;
  // empty when there are none.
  std::string extra_ca_pem;
};

namespace http {

// The time limits of one request: either one for the whole exchange (the manifest), or one
// for connecting and one for every wait for data (the installer, however long it takes).
struct Limits {
  std::optional<std::chrono::milliseconds> total;
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::seconds> stall;
};

// Takes the final response (after the redirects). A false answer stops the transfer.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The final response's headers are in and its body follows.
  virtual bool start_body() = 0;
  virtual bool take(std::string_view piece) = 0;
};

struct Request {
  std::string_view url;
  Limits limits;
  // A gzip-encoded answer is decoded; the request still names no encoding of its own.
  bool decode_gzip = false;
};

// Runs the GET. The error is the client's description of what failed (also when the
// receiver stopped the transfer: the receiver then knows better).
Status get(const Request& request, const HttpSettings& settings, Receiver& receiver);

}  // namespace http
}  // namespace tavoro::update

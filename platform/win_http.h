// Windows only: the pieces of WinHTTP that its two users share, the update client
// (src/update/http_client_win.cc) and the readiness probe (src/till_server/health_request_win.cc).
// Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavoro::platform::win {

// Owns a WinHTTP handle (HINTERNET): a session, a connection or a request.
struct InternetClose {
  void operator()(void* handle) const;
};
using Internet = std::unique_ptr<void, InternetClose>;

// An http or https URL taken apart.
struct HttpTarget {
  std::wstring host;
  std::uint16_t port = 0;
  std::wstring path;  // with the query; "/" when the URL has none
  bool secure = false;
};

// Nothing when the URL is not one WinHTTP can take apart, or not http or https.
std::optional<HttpTarget> crack_http_url(std::string_view url);

// One header of a request's answer (a WINHTTP_QUERY_* number); nothing when it is absent.
std::optional<std::wstring> response_header(void* request, unsigned long which);

}  // namespace tavoro::platform::win

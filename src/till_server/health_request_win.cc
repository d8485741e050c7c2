// Windows: WinHTTP in its blocking form. Every request has a session of its own (WinHTTP pools
// connections per session) with keep-alive switched off, so no connection outlives it. The
// limit of the whole exchange is kept by giving each blocking step only the time still left.
#include "till_server/health_request.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>

#include "platform/win_http.h"
#include "platform/win_support.h"

namespace tavoro::till_server {
namespace {

using Clock = std::chrono::steady_clock;

using platform::win::Internet;

class Exchange {
 public:
  explicit Exchange(std::chrono::milliseconds limit) : m_deadline(Clock::now() + limit) {}

  HealthAnswer run(const std::string& url, std::optional<std::string_view> secret) {
    HealthAnswer answer;
    const auto target = platform::win::crack_http_url(url);
    if (!target) return answer;
    // A proxy must never see the loopback probe.
    const Internet session(
        ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return answer;
    const Internet connection(::WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return answer;
    const Internet request(::WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return answer;
    HINTERNET r = request.get();
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

    std::wstring header;
    if (secret) header = L"X-Launch-Secret: " + platform::win::to_wide(*secret);
    if (!limit_next_step(r)) return answer;
    if (!::WinHttpSendRequest(r, secret ? header.c_str() : WINHTTP_NO_ADDITIONAL_HEADERS,
                              secret ? static_cast<DWORD>(header.size()) : 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      if (::GetLastError() == ERROR_WINHTTP_CANNOT_CONNECT) answer.outcome = HealthAnswer::Outcome::refused;
      return answer;
    }
    if (!limit_next_step(r) || !::WinHttpReceiveResponse(r, nullptr)) return answer;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return answer;
    }
    if (!read_to_end(r)) return answer;
    answer.outcome = HealthAnswer::Outcome::answered;
    answer.status = static_cast<int>(status);
    answer.location = platform::win::to_utf8(platform::win::response_header(r, WINHTTP_QUERY_LOCATION).value_or(L""));
    return answer;
  }

 private:
  // The body is read and dropped: the answer counts only when it arrived whole in time.
  bool read_to_end(HINTERNET r) {
    char buffer[4096];
    for (;;) {
      DWORD available = 0;
      if (!limit_next_step(r) || !::WinHttpQueryDataAvailable(r, &available)) return false;
      if (available == 0) return true;
      DWORD got = 0;
      if (!::WinHttpReadData(r, buffer, std::min<DWORD>(available, sizeof buffer), &got)) return false;
      if (got == 0) return true;
    }
  }

  // Gives the next blocking step the time left; false when none is.
  bool limit_next_step(HINTERNET r) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int each = static_cast<int>(std::min<long long>(left, 0x7fffffff));
    return ::WinHttpSetTimeouts(r, each, each, each, each) != FALSE;
  }

  Clock::time_point m_deadline;
};

}  // namespace

HealthAnswer get_health(const std::string& url, std::optional<std::string_view> secret,
                        std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return {};
  return Exchange(limit).run(url, secret);
}

}  // namespace tavoro::till_server

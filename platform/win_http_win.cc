// Windows: WinHTTP's URL cracking and header queries.
#include "platform/win_http.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/win_support.h"

namespace tavoro::platform::win {

// unique_ptr calls this only for a non-null handle, for sessions, connections and requests alike.
void InternetClose::operator()(void* handle) const { ::WinHttpCloseHandle(handle); }

std::optional<HttpTarget> crack_http_url(std::string_view url) {
  const std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with no buffer makes WinHttpCrackUrl point each part into wide instead of
  // copying, so the parts are copied into target before wide goes away.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  // A URL with an empty host name is refused.
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
    return std::nullopt;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  HttpTarget target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info holds the query: "/x" and "?a=1" give "/x?a=1"; a URL with neither gives "/".
  if (parts.lpszExtraInfo != nullptr) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return target;
}

std::optional<std::wstring> response_header(void* request, unsigned long which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  // The first call only measures, in bytes; a present header fails with ERROR_INSUFFICIENT_BUFFER,
  // any other outcome means nothing to return.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // On success size holds the bytes written without the terminating null, so resizing trims that
  // null.
  value.resize(size / sizeof(wchar_t));
  return value;
}

}  // namespace tavoro::platform::win

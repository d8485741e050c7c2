// Windows: the HTTP client on WinHTTP in its blocking form, one session per request. The
// client follows redirects itself rather than WinHTTP, so that every hop meets the same rules:
// the caller's schemes, at most 5, and the server's certificate checked before its answer is
// read. With authorities of the caller's (the CA file, extra certificates) WinHTTP's
// unknown-authority refusal is switched off and the chain is checked here instead: it must end
// in one of those authorities, or in a root of the system's when those are still trusted, and
// pass the system's TLS server policy for the host. A server named by its IP address is
// checked here too: its address must be one of the certificate's subject alternative names
// (wine's policy check knows only DNS names). A gzip-encoded answer is decoded with zlib.
#include "http/http.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/win_support.h"

namespace tavoro::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int redirect_limit = 5;
constexpr std::size_t largest_ca_file = 16 * 1024 * 1024;

// Owns a WinHTTP handle (HINTERNET): a session, a connection or a request.
struct InternetClose {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

// An http or https URL taken apart.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query; "/" when the URL has none
  bool secure = false;
};

// One header of a request's answer (a WINHTTP_QUERY_* number); nothing when it is absent.
std::optional<std::wstring> response_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

struct StoreClose {
  void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct CertificateFree {
  void operator()(PCCERT_CONTEXT certificate) const { ::CertFreeCertificateContext(certificate); }
};
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { ::CertFreeCertificateChain(chain); }
};

// WinHTTP's errors in the words the Linux client uses for the same failures.
std::string describe(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "Operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection died";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "SSL certificate problem: the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "SSL connect error";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Weird server reply";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = length > 0 ? platform::win::to_utf8(std::wstring_view(buffer, length)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "WinHTTP error " + std::to_string(code) : message;
}

// What the chain's trust status says, in OpenSSL's words where it has them.
std::string describe_trust(DWORD status) {
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
  if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return "unable to get local issuer certificate";
  }
  return fmt::format("certificate not trusted (status {:#x})", status);
}

// The certificates the caller trusts, beside the system's roots or instead of them.
struct Authorities {
  Store store;
  bool instead_of_system_roots = false;
  bool any = false;
};

// Adds every "CERTIFICATE" block of a PEM text; the number added.
int add_pem_certificates(HCERTSTORE store, std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
    const std::size_t body = at + begin.size();
    const std::size_t stop = pem.find(end, body);
    if (stop == std::string_view::npos) break;
    std::string base64;
    for (const char c : pem.substr(body, stop - body)) {
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64 += c;
    }
    if (const auto der = text::decode_base64(base64)) {
      if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der->data(), static_cast<DWORD>(der->size()),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        ++added;
      }
    }
    at = stop + end.size();
  }
  return added;
}

Result<Authorities> load_authorities(const Trust& trust) {
  Authorities authorities;
  authorities.store.reset(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!authorities.store) return fail("the HTTP client could not be set up");
  if (!trust.ca_file.empty()) {
    authorities.instead_of_system_roots = true;
    authorities.any = true;
    const auto pem = platform::read_file(trust.ca_file, largest_ca_file);
    if (!pem || add_pem_certificates(authorities.store.get(), *pem) == 0) {
      return fail("error setting certificate file: " + trust.ca_file.string());
    }
  }
  if (!trust.extra_pem.empty()) {
    authorities.any = true;
    if (add_pem_certificates(authorities.store.get(), trust.extra_pem) == 0) {
      return fail("Problem with the SSL CA cert (path? access rights?)");
    }
  }
  return authorities;
}

// The bytes of an IPv4 or IPv6 address literal; nothing for a host name.
std::optional<std::vector<std::uint8_t>> ip_address(std::wstring host) {
  if (host.size() > 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::InetPtonW(AF_INET, host.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof v4);
  }
  in6_addr v6{};
  if (::InetPtonW(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v6);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof v6);
  }
  return std::nullopt;
}

// True when the certificate names the address among its subject alternative names.
bool names_address(PCCERT_CONTEXT certificate, const std::vector<std::uint8_t>& address) {
  const CERT_EXTENSION* extension = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                        certificate->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
            std::equal(address.begin(), address.end(), entry.IPAddress.pbData);
  }
  ::LocalFree(names);
  return found;
}

// Checks the certificate of the server the request is connected to (after the request was
// sent, before its answer is read).
Status verify_server(HINTERNET request, const Authorities& authorities, const std::wstring& host) {
  PCCERT_CONTEXT server_certificate = nullptr;
  DWORD size = sizeof server_certificate;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server_certificate, &size) ||
      server_certificate == nullptr) {
    return fail("SSL certificate problem: no certificate from the server");
  }
  const std::unique_ptr<const CERT_CONTEXT, CertificateFree> server(server_certificate);

  // The chain may run through the intermediates the server sent and the caller's authorities.
  const Store pool(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!pool) return fail("the HTTP client could not be set up");
  ::CertAddStoreToCollection(pool.get(), authorities.store.get(), 0, 0);
  if (server->hCertStore != nullptr) ::CertAddStoreToCollection(pool.get(), server->hCertStore, 0, 0);
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  PCCERT_CHAIN_CONTEXT chain_context = nullptr;
  if (!::CertGetCertificateChain(nullptr, server.get(), nullptr, pool.get(), &chain_para, 0, nullptr, &chain_context)) {
    return fail("SSL certificate problem: " + platform::win::system_message(::GetLastError()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(chain_context);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    return fail("SSL certificate problem: unable to get local issuer certificate");
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  PCCERT_CONTEXT found =
      ::CertFindCertificateInStore(authorities.store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  const bool ends_in_ours = found != nullptr;
  if (found != nullptr) ::CertFreeCertificateContext(found);

  // Only the caller's own root may be unknown to the system; nothing else is overlooked.
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  const bool trusted = ends_in_ours ? (status & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT}) == 0
                                    : !authorities.instead_of_system_roots && status == CERT_TRUST_NO_ERROR;
  if (!trusted) return fail("SSL certificate problem: " + describe_trust(status));

  // An address is matched here, a host name by the policy below.
  const auto address = ip_address(host);
  if (address && !names_address(server.get(), *address)) {
    return fail("SSL: no alternative certificate subject name matches target host name");
  }
  // The host name, the server-authentication use and the rest of the TLS policy.
  HTTPSPolicyCallbackData ssl{};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = ends_in_ours ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  ssl.pwszServerName = address ? nullptr : const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = ends_in_ours ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS policy_status{};
  policy_status.cbSize = sizeof policy_status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &policy_status)) {
    return fail("SSL certificate problem: " + platform::win::system_message(::GetLastError()));
  }
  if (policy_status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    return fail("SSL: no alternative certificate subject name matches target host name");
  }
  if (policy_status.dwError != 0) {
    return fail("SSL certificate problem: " + platform::win::system_message(policy_status.dwError));
  }
  return {};
}

// The URL taken apart, when its scheme is one of the caller's.
Result<Target> crack(std::string_view url, Schemes schemes) {
  if (const std::size_t colon = url.find("://"); colon != std::string_view::npos) {
    const std::string scheme = text::ascii_lower(url.substr(0, colon));
    if (scheme != "https" && (schemes == Schemes::https || scheme != "http")) {
      return fail("Protocol \"" + scheme + "\" not supported");
    }
  } else {
    return fail("URL rejected: No host part in the URL");
  }
  const std::wstring wide = platform::win::to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0 ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    return fail("URL rejected: Malformed input to a URL function");
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return target;
}

// Hands the body to the receiver, decoding gzip when asked to.
class BodyFeed {
 public:
  BodyFeed(Receiver& receiver, bool gunzip) : m_receiver(receiver), m_gunzip(gunzip) {
    if (m_gunzip) m_ready = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
  }
  ~BodyFeed() {
    if (m_gunzip && m_ready) inflateEnd(&m_stream);
  }
  BodyFeed(const BodyFeed&) = delete;
  BodyFeed& operator=(const BodyFeed&) = delete;

  // False when the receiver stopped or the encoding is broken (then `broken` says so).
  bool feed(std::string_view piece) {
    if (!m_gunzip) return m_receiver.take(piece);
    if (!m_ready || m_ended) return piece.empty() || set_broken();
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    m_stream.avail_in = static_cast<uInt>(piece.size());
    char out[65536];
    // A full output buffer may leave more output inside zlib even when all input is taken.
    do {
      m_stream.next_out = reinterpret_cast<Bytef*>(out);
      m_stream.avail_out = sizeof out;
      const int result = inflate(&m_stream, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return set_broken();
      m_ended = result == Z_STREAM_END;
      const std::size_t produced = sizeof out - m_stream.avail_out;
      if (produced > 0 && !m_receiver.take(std::string_view(out, produced))) return false;
      if (result == Z_BUF_ERROR) break;
    } while (!m_ended && (m_stream.avail_in > 0 || m_stream.avail_out == 0));
    return true;
  }
  bool complete() const { return !m_gunzip || m_ended; }
  bool broken() const { return m_broken; }

 private:
  bool set_broken() {
    m_broken = true;
    return false;
  }
  Receiver& m_receiver;
  bool m_gunzip = false;
  bool m_ready = false;
  bool m_ended = false;
  bool m_broken = false;
  z_stream m_stream{};
};

class Exchange {
 public:
  Exchange(const Request& request, Receiver& receiver)
      : m_request(request), m_receiver(receiver), m_start(Clock::now()) {}

  Outcome run() {
    auto answer = follow();
    return Outcome{std::move(answer), m_refused};
  }

 private:
  // One hop's end: the URL to go on to after a redirect that is followed, or the final answer.
  struct Hop {
    std::optional<std::string> next;
    Answer answer;
  };

  Result<Answer> follow() {
    if (m_request.limits.total && m_request.limits.total->count() <= 0) return timed_out(0);
    auto authorities = load_authorities(m_request.trust);
    if (!authorities) return std::unexpected(authorities.error());
    m_authorities = std::move(*authorities);
    // WinHTTP pools connections per session: a session of the request's own keeps them to it.
    const DWORD access = m_request.through_proxy ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
    m_session.reset(::WinHttpOpen(nullptr, access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!m_session) return fail("the HTTP client could not be set up");
    std::string url(m_request.url);
    for (int redirects = 0;; ++redirects) {
      auto hopped = hop(url);
      if (!hopped) return std::unexpected(hopped.error());
      if (!hopped->next) return std::move(hopped->answer);
      if (redirects == redirect_limit) {
        return fail("Maximum (" + std::to_string(redirect_limit) + ") redirects followed");
      }
      auto next = redirect_target(url, *hopped->next);
      if (!next) return std::unexpected(next.error());
      url = std::move(*next);
    }
  }

  Result<Hop> hop(const std::string& url) {
    auto target = crack(url, m_request.schemes);
    if (!target) return std::unexpected(target.error());
    const Internet connection(::WinHttpConnect(m_session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return fail(describe(::GetLastError()));
    const Internet request(::WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail(describe(::GetLastError()));
    HINTERNET r = request.get();
    DWORD features = WINHTTP_DISABLE_REDIRECTS | (m_request.fresh_connection ? WINHTTP_DISABLE_KEEP_ALIVE : 0);
    ::WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // What WinHTTP is told to overlook is checked by verify_server before the answer is read.
    const bool by_address = ip_address(target->host).has_value();
    const bool verify_here = target->secure && (m_authorities.any || by_address);
    if (verify_here) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | (by_address ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
      ::WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }

    std::wstring headers;
    for (const std::string& line : m_request.headers) headers += platform::win::to_wide(line) + L"\r\n";
    if (auto limited = set_timeouts(r); !limited) return std::unexpected(limited.error());
    if (!::WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      const DWORD code = ::GetLastError();
      m_refused = code == ERROR_WINHTTP_CANNOT_CONNECT;
      return failure(code);
    }
    if (verify_here) {
      if (auto verified = verify_server(r, m_authorities, target->host); !verified) {
        return std::unexpected(verified.error());
      }
    }
    if (auto limited = set_timeouts(r); !limited) return std::unexpected(limited.error());
    if (!::WinHttpReceiveResponse(r, nullptr)) return failure(::GetLastError());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail("Weird server reply");
    }
    Hop ended;
    ended.answer.status = static_cast<int>(status);
    ended.answer.location = platform::win::to_utf8(response_header(r, WINHTTP_QUERY_LOCATION).value_or(L""));
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (m_request.follow_redirects && redirect && !ended.answer.location.empty()) {
      ended.next = std::move(ended.answer.location);
      return ended;
    }
    if (m_request.error_status_fails && status >= 400) {
      return fail("The requested URL returned error: " + std::to_string(status));
    }
    if (auto read = read_body(r); !read) return std::unexpected(read.error());
    return ended;
  }

  Status read_body(HINTERNET r) {
    const auto encoding = response_header(r, WINHTTP_QUERY_CONTENT_ENCODING);
    const bool gzip =
        m_request.decode_gzip && encoding && text::ascii_lower(platform::win::to_utf8(*encoding)) == "gzip";
    std::optional<std::uint64_t> length;
    if (const auto value = response_header(r, WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        length = std::stoull(platform::win::to_utf8(*value));
      } catch (const std::exception&) {
        return fail("Weird server reply");
      }
    }
    if (!m_receiver.start_body()) return fail("Failure writing output to destination");
    BodyFeed feed(m_receiver, gzip);
    std::vector<char> buffer(65536);
    std::uint64_t received = 0;
    while (true) {
      if (auto limited = set_timeouts(r); !limited) return std::unexpected(limited.error());
      // Asking what has arrived first: a read waits until its whole buffer is filled.
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(r, &available)) return failure(::GetLastError(), received);
      if (available == 0) break;
      DWORD got = 0;
      const DWORD wanted = std::min(available, static_cast<DWORD>(buffer.size()));
      if (!::WinHttpReadData(r, buffer.data(), wanted, &got)) return failure(::GetLastError(), received);
      if (got == 0) break;
      received += got;
      if (!feed.feed(std::string_view(buffer.data(), got))) {
        return fail(feed.broken() ? "Error while processing content unencoding"
                                  : "Failure writing output to destination");
      }
    }
    if (length && received < *length) {
      return fail("transfer closed with " + std::to_string(*length - received) + " bytes remaining to read");
    }
    if (!feed.complete()) return fail("Error while processing content unencoding");
    return {};
  }

  // Every wait is bounded by the stall limit, and all of them together by the overall limit.
  Status set_timeouts(HINTERNET r) {
    int connect = 60'000;
    int wait = 60'000;
    if (m_request.limits.connect) connect = static_cast<int>(m_request.limits.connect->count());
    if (m_request.limits.stall) {
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*m_request.limits.stall).count());
    }
    if (m_request.limits.total) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start);
      const auto left = *m_request.limits.total - elapsed;
      if (left.count() <= 0) return timed_out(0);
      connect = std::min(connect, static_cast<int>(left.count()));
      wait = std::min(wait, static_cast<int>(left.count()));
    }
    ::WinHttpSetTimeouts(r, connect, connect, wait, wait);
    return {};
  }

  std::unexpected<Error> timed_out(std::uint64_t received) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
    return fail("Operation timed out after " + std::to_string(elapsed) + " milliseconds with " +
                std::to_string(received) + " bytes received");
  }

  std::unexpected<Error> failure(DWORD code, std::uint64_t received = 0) const {
    // Wine reports a read that timed out with Winsock's code.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return timed_out(received);
    return fail(describe(code));
  }

  const Request& m_request;
  Receiver& m_receiver;
  Clock::time_point m_start;
  Authorities m_authorities;
  Internet m_session;
  bool m_refused = false;
};

}  // namespace

Outcome get(const Request& request, Receiver& receiver) { return Exchange(request, receiver).run(); }

}  // namespace tavoro::http

// Linux: the HTTP client on libcurl (with OpenSSL underneath for the extra authorities), one
// easy handle per request.
#include "http/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "common/text.h"

namespace tavoro::http {
namespace {

constexpr long redirect_limit = 5;

// libcurl hands over the TLS context after it has loaded its own roots; the extra
// authorities are added to that store, so both are trusted.
CURLcode add_extra_authorities(CURL*, void* ssl_context, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_SSL_CACERT_BADFILE;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  Receiver* receiver = nullptr;
  bool saw_location = false;
  bool body_started = false;
};

// The final answer is the first whose headers end without being a redirect that is followed
// (or, when an error status fails the request, an error).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    transfer->saw_location = false;
  } else if (text::starts_with_ignoring_ascii_case(line, "location:")) {
    transfer->saw_location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool followed =
        transfer->request->follow_redirects && status >= 300 && status < 400 && transfer->saw_location;
    const bool failed = transfer->request->error_status_fails && status >= 400;
    if (status >= 200 && !followed && !failed && !transfer->body_started) {
      transfer->body_started = true;
      if (!transfer->receiver->start_body()) return 0;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!transfer->body_started) return 0;  // not reachable: the final headers came first
  return transfer->receiver->take(std::string_view(data, n)) ? n : 0;
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

Outcome failed(std::string text) { return Outcome{fail(std::move(text)), false}; }

}  // namespace

Outcome get(const Request& request, Receiver& receiver) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // libcurl reads a limit of 0 as none at all.
  if (request.limits.total && request.limits.total->count() <= 0) {
    return failed("Operation timed out after 0 milliseconds with 0 bytes received");
  }
  std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle) return failed("the HTTP client could not be set up");
  CURL* h = handle.get();
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, std::string(request.url).c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, redirect_limit);
  // A redirect must not leave the schemes the caller allows.
  const char* schemes = request.schemes == Schemes::https ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  if (!request.through_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (request.fresh_connection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.trust.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.trust.ca_file.c_str());
  if (!request.trust.extra_pem.empty()) {
    // The store libcurl may cache across transfers would then hold the extra authorities
    // without the callback running again; a fresh store per transfer keeps it simple.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_authorities);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &request.trust.extra_pem);
  }
  curl_easy_setopt(h, CURLOPT_FAILONERROR, request.error_status_fails ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);

  const Limits& limits = request.limits;
  if (limits.total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total->count()));
  if (limits.connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect->count()));
  if (limits.stall) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall->count()));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  const auto add_header = [&headers](const char* line) {
    curl_slist* longer = curl_slist_append(headers.get(), line);
    if (longer == nullptr) return false;
    (void)headers.release();
    headers.reset(longer);
    return true;
  };
  for (const std::string& line : request.headers) {
    if (!add_header(line.c_str())) return failed("the HTTP client could not be set up");
  }
  if (request.decode_gzip) {
    // Setting the encoding turns decoding on; the empty header keeps libcurl from announcing it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!add_header("Accept-Encoding:")) return failed("the HTTP client could not be set up");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  Transfer transfer{h, &request, &receiver};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    return Outcome{fail(std::move(text)), code == CURLE_COULDNT_CONNECT};
  }
  Answer answer;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  curl_header* location = nullptr;
  if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) answer.location = location->value;
  return Outcome{std::move(answer), false};
}

}  // namespace tavoro::http

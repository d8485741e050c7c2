// Linux: the HTTP client on libcurl (with OpenSSL underneath for the extra authorities).
#include "update/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "common/text.h"

namespace tavoro::update::http {
namespace {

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
  Receiver* receiver = nullptr;
  bool saw_location = false;
  bool body_started = false;
};

// The final response is the first whose headers end without being a redirect that is followed.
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
    const bool redirect = status >= 300 && status < 400 && transfer->saw_location;
    if (status >= 200 && status < 400 && !redirect && !transfer->body_started) {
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

}  // namespace

Status get(const Request& request, const HttpSettings& settings, Receiver& receiver) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle) return fail("the HTTP client could not be set up");
  CURL* h = handle.get();
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, std::string(request.url).c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // The manifest and the installer come over HTTPS only; a redirect must not leave it.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.extra_ca_pem.empty()) {
    // The store libcurl may cache across transfers would then hold the extra authorities
    // without the callback running again; a fresh store per transfer keeps it simple.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_authorities);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &settings.extra_ca_pem);
  }
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);

  if (request.limits.total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total->count()));
  if (request.limits.connect) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect->count()));
  }
  if (request.limits.stall) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.stall->count()));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (request.decode_gzip) {
    // Setting the encoding turns decoding on; the empty header keeps libcurl from announcing it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    headers.reset(curl_slist_append(nullptr, "Accept-Encoding:"));
    if (!headers) return fail("the HTTP client could not be set up");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  Transfer transfer{h, &receiver};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) return {};
  return fail(error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code)));
}

}  // namespace tavoro::update::http

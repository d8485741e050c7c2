// Linux: libcurl, one easy handle per request, so every request opens its own connection.
#include "till_server/health_request.h"

#include <curl/curl.h>

#include <memory>

namespace tavoro::till_server {
namespace {

// Reports every byte as taken, so libcurl reads the body to its end while nothing is kept;
// returning less would abort the transfer.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

struct CurlHandle {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HealthAnswer get_health(const std::string& url, std::optional<std::string_view> secret,
                        std::chrono::milliseconds limit) {
  // Global initialisation runs once, on the first call, through the static's thread-safe
  // initialisation.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  HealthAnswer answer;
  // A zero or negative limit fails at once, since libcurl takes a time-out of 0 as no limit.
  if (limit.count() <= 0) return answer;
  std::unique_ptr<CURL, CurlHandle> handle(curl_easy_init());
  if (!handle) return answer;
  CURL* curl = handle.get();
  std::unique_ptr<curl_slist, HeaderList> headers;
  if (secret) {
    const std::string header = "X-Launch-Secret: " + std::string(*secret);
    headers.reset(curl_slist_append(nullptr, header.c_str()));
    if (!headers) return answer;
  }

  // Keeps libcurl from using signals for its time-outs, since calls may come from any thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // a proxy must never see the loopback probe
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (const CURLcode done = curl_easy_perform(curl); done != CURLE_OK) {
    // Only a refused connection is told apart; every other error, a time-out included, stays
    // failed.
    if (done == CURLE_COULDNT_CONNECT) answer.outcome = HealthAnswer::Outcome::refused;
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  answer.outcome = HealthAnswer::Outcome::answered;
  answer.status = static_cast<int>(status);
  curl_header* location = nullptr;
  // The request index -1 takes the Location header of the last request; without one, location
  // stays empty.
  if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
    answer.location = location->value;
  }
  return answer;
}

}  // namespace tavoro::till_server

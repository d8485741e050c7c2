// libcurl, one easy handle per attempt: every attempt opens a new connection, so a server
// that accepted and then hung costs at most one attempt. Redirects are followed by hand so
// that the secret header is sent only to the till server's own address.
#include "till_server/readiness.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <thread>

namespace tavoro::till_server {
namespace {

constexpr int max_redirects = 5;

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

struct CurlHandle {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Whether `url` is the till server itself: http, host 127.0.0.1, the till port.
bool is_till_server(const std::string& url, std::uint16_t port) {
  CURLU* parsed = curl_url();
  bool own = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* url_port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &url_port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      own = std::string_view(scheme) == "http" && std::string_view(host) == "127.0.0.1" &&
            std::string_view(url_port) == std::to_string(port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(url_port);
  }
  curl_url_cleanup(parsed);
  return own;
}

enum class Attempt { ready, refused, not_ready };

// One attempt: ready when an answer 200 arrived within the attempt's limit; refused when the
// till server's port did not take the connection (the request never reached a server).
Attempt probe_once(const std::string& address, std::uint16_t port, std::string_view secret,
                std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, CurlHandle> handle(curl_easy_init());
  if (!handle) return Attempt::not_ready;
  CURL* curl = handle.get();
  const std::string header = "X-Launch-Secret: " + std::string(secret);
  std::unique_ptr<curl_slist, HeaderList> with_secret(curl_slist_append(nullptr, header.c_str()));
  if (!with_secret) return Attempt::not_ready;

  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // a proxy must never see the loopback probe
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string url = address;
  for (int hop = 0; hop <= max_redirects; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Attempt::not_ready;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, is_till_server(url, port) ? with_secret.get() : nullptr);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (const CURLcode done = curl_easy_perform(curl); done != CURLE_OK) {
      return done == CURLE_COULDNT_CONNECT && hop == 0 ? Attempt::refused : Attempt::not_ready;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return Attempt::ready;
    char* next = nullptr;
    if (status / 100 != 3 || curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) {
      return Attempt::not_ready;
    }
    url = next;
  }
  return Attempt::not_ready;
}

}  // namespace

bool probe_health(std::uint16_t port, std::string_view launch_secret, std::chrono::milliseconds limit) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  return probe_once("http://127.0.0.1:" + std::to_string(port) + "/healthz", port, launch_secret, limit) ==
         Attempt::ready;
}

Status wait_until_ready(std::uint16_t port, std::string_view launch_secret, int seconds,
                        till_server::Backend& backend, const ProbeTiming& timing) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Until the port first takes a connection no request has reached the server, so the next
  // try comes after the short listening poll instead of the pause between attempts: the first
  // request goes out as soon as the server listens.
  bool reached_server = false;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(reached_server ? timing.pause : timing.listening_poll);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("the server did not answer in " + std::to_string(seconds) + " s");
    }
    if (backend.server_gone()) return fail("the server exited before it was ready");
    const Attempt attempt = probe_once(address, port, launch_secret, timing.attempt);
    if (attempt == Attempt::ready) return {};
    if (attempt != Attempt::refused) reached_server = true;
  }
}

}  // namespace tavoro::till_server

// The libcurl settings shared by the manifest check and the installer download: HTTPS only
// (also after redirects, at most 5), certificates verified, the caller's time limits.
// Any thread; each request uses its own handle.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, CurlCleanup>;

// A GET handle for the url with the common settings; error_buffer must hold
// CURL_ERROR_SIZE bytes and outlive the transfer. Nothing when libcurl has no handle.
Handle make_get(std::string_view url, const HttpSettings& settings, char* error_buffer);

// The client's description of a failed transfer.
std::string describe(CURLcode code, const char* error_buffer);

}  // namespace http
}  // namespace tavoro::update

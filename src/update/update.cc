// Update check, installer download and the hourly loop.
#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "platform/file.h"

namespace tavoro::update {
namespace {

constexpr std::size_t piece_size = 65536;

class Sha256 {
 public:
  Sha256() : m_context(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (m_context) EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(m_context.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context.get(), digest, &length);
    return text::to_lower_hex({digest, length});
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_context;
};

// The manifest body, bounded.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

Result<std::string> fetch_manifest(const std::string& endpoint, const HttpSettings& settings) {
  char error_buffer[CURL_ERROR_SIZE];
  auto handle = http::make_get(endpoint, settings, error_buffer);
  if (!handle) return fail("the HTTP client could not be set up");
  BodySink sink;
  sink.limit = settings.manifest_size_limit;
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(settings.manifest_time_limit.count()));
  // A gzip-encoded answer is decoded, but the request carries no header of the shell's own:
  // setting the encoding turns decoding on, the empty header keeps libcurl from announcing it.
  curl_easy_setopt(handle.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept-Encoding:"), &curl_slist_free_all);
  if (!headers) return fail("the HTTP client could not be set up");
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(handle.get());
  if (sink.too_large) return fail("the manifest is larger than " + std::to_string(settings.manifest_size_limit) + " bytes");
  if (code != CURLE_OK) return fail(http::describe(code, error_buffer));
  return std::move(sink.body);
}

// One installer transfer: the partial file is made once the final response's headers are
// in, then every piece is counted, hashed and written as it arrives.
struct Download {
  std::filesystem::path partial;
  std::uint64_t expected_size = 0;
  CURL* handle = nullptr;
  int fd = -1;
  bool saw_location = false;
  bool body_started = false;
  std::uint64_t count = 0;
  Sha256 sha256;
  std::optional<std::string> create_error;
  std::optional<std::string> write_error;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    d->saw_location = false;
  } else if (text::starts_with_ignoring_ascii_case(line, "location:")) {
    d->saw_location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = status >= 300 && status < 400 && d->saw_location;
    if (status >= 200 && status < 400 && !redirect && !d->body_started) {
      d->body_started = true;
      // O_NOFOLLOW: a link planted under the partial name must not redirect the download.
      d->fd = ::open(d->partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (d->fd < 0) {
        d->create_error = system_message(errno);
        return 0;
      }
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t n = size * count;
  if (d->fd < 0) return 0;  // not reachable: the final headers came first
  d->count += n;
  if (d->count > d->expected_size) {
    d->too_large = true;
    return 0;
  }
  d->sha256.update(data, n);
  std::string_view rest(data, n);
  while (!rest.empty()) {
    const ssize_t written = ::write(d->fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      d->write_error = system_message(errno);
      return 0;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return n;
}

// SHA-256 of a whole file as lower-case hex; nothing when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 sha256;
  std::vector<char> buffer(piece_size);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    sha256.update(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return sha256.hex();
}

void clean_updates_folder(const std::filesystem::path& folder, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (path == target || path.extension() == ".part") continue;
    // unlink, not remove: sub-folders stay, even empty ones.
    ::unlink(path.c_str());
  }
}

// The verified installer is a program of its own: let it run.
void make_runnable(const std::filesystem::path& path) { ::chmod(path.c_str(), 0755); }

}  // namespace

manifest::SemVer installed_version(std::string_view configured) {
  auto version = manifest::parse_semver(configured);
  return version ? *version : manifest::SemVer{};
}

std::string installer_name(std::string_view version) {
  return "Tavoro-POS-" + std::string(version) + "-x64-setup.exe";
}

std::optional<manifest::Offer> check_for_update(const CheckSettings& settings, const HttpSettings& http) {
  auto body = fetch_manifest(settings.endpoint, http);
  if (!body) {
    log::info(log::target::update, "update check: unreachable: {}", body.error().text);
    return std::nullopt;
  }
  auto manifest = manifest::parse_manifest(text::utf8_lossy(*body), settings.release_key);
  if (!manifest) {
    log::info(log::target::update, "update check: rejected manifest: {}", manifest.error().log_form());
    return std::nullopt;
  }
  const auto mark = manifest::load_mark(settings.mark_file);
  auto offer = manifest::accept_manifest(*manifest, settings.installed, settings.build_time, mark);
  if (!offer) {
    log::info(log::target::update, "update check: skip: {}", offer.error());
    return std::nullopt;
  }
  if (auto saved = manifest::save_mark(settings.mark_file, *manifest); !saved) {
    log::warn(log::target::update, "update check: could not save mark: {}", saved.error().text);
  }
  return std::move(*offer);
}

Result<DownloadedUpdate> download_update(const manifest::Offer& offer, const std::filesystem::path& updates_folder,
                                         const HttpSettings& http) {
  std::error_code ec;
  std::filesystem::create_directories(updates_folder, ec);
  if (ec) return fail("cannot create " + updates_folder.string() + ": " + ec.message());

  const std::filesystem::path target = updates_folder / installer_name(offer.version);
  const std::string expected = text::ascii_lower(offer.sha256);
  const DownloadedUpdate result{offer.version, target, offer.dismissible};

  clean_updates_folder(updates_folder, target);

  if (std::filesystem::is_regular_file(target, ec)) {
    if (const auto digest = file_sha256(target); digest && *digest == expected) {
      make_runnable(target);
      log::info(log::target::update, "update: {} is already downloaded", offer.version);
      return result;
    }
  }

  Download d;
  d.partial = std::filesystem::path(target).replace_extension("part");
  d.expected_size = offer.size;
  char error_buffer[CURL_ERROR_SIZE];
  auto handle = http::make_get(offer.url, http, error_buffer);
  if (!handle) return fail("download failed: the HTTP client could not be set up");
  d.handle = handle.get();
  curl_easy_setopt(d.handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(http.connect_limit.count()));
  // No overall limit: a slow but steady download goes on; one that stalls stops.
  curl_easy_setopt(d.handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(d.handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(http.stall_limit.count()));
  curl_easy_setopt(d.handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(d.handle, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(d.handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(d.handle, CURLOPT_WRITEDATA, &d);
  const CURLcode code = curl_easy_perform(d.handle);
  const std::string partial_text = d.partial.string();

  if (d.create_error) return fail("cannot write " + partial_text + ": " + *d.create_error);
  if (!d.body_started) return fail("download failed: " + http::describe(code, error_buffer));
  if (d.too_large) {
    ::close(d.fd);
    ::unlink(d.partial.c_str());
    return fail("download is larger than the manifest says (" + std::to_string(offer.size) + ")");
  }
  if (d.write_error) {
    ::close(d.fd);
    return fail("cannot write: " + *d.write_error);
  }
  if (code != CURLE_OK) {
    ::close(d.fd);
    return fail("download broke: " + http::describe(code, error_buffer));
  }
  if (::fsync(d.fd) != 0) {
    const int error = errno;
    ::close(d.fd);
    return fail("cannot write: " + system_message(error));
  }
  if (::close(d.fd) != 0) return fail("cannot write: " + system_message(errno));

  const std::string digest = d.sha256.hex();
  if (d.count != offer.size || digest != expected) {
    ::unlink(d.partial.c_str());
    return fail("download does not match the manifest (size " + std::to_string(d.count) + ", sha256 " + digest + ")");
  }
  make_runnable(d.partial);
  if (auto renamed = platform::rename_durably(d.partial, target); !renamed) {
    return fail("cannot finish " + renamed.error().text);
  }
  log::info(log::target::update, "update: {} downloaded and verified", offer.version);
  return result;
}

std::optional<DownloadedUpdate> update_loop(const LoopSettings& settings, const Wait& wait) {
  while (true) {
    if (const auto offer = check_for_update(settings.check, settings.http)) {
      auto downloaded = download_update(*offer, settings.updates_folder, settings.http);
      if (downloaded) return *downloaded;
      log::warn(log::target::shell, "update: {}", downloaded.error().text);
    }
    if (!wait(settings.interval)) return std::nullopt;
  }
}

}  // namespace tavoro::update

// Update check, installer download and the hourly loop.
#include "update/update.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "manifest/sha256.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace tavoro::update {
namespace {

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
  std::optional<platform::WritableFile> file;
  bool saw_location = false;
  bool body_started = false;
  std::uint64_t count = 0;
  manifest::Sha256 sha256;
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
      // Never through a link: one planted under the partial name must not redirect the download.
      auto file = platform::WritableFile::open(d->partial, platform::WriteMode::replace, platform::FileAccess::owner_only);
      if (!file) {
        d->create_error = file.error().text;
        return 0;
      }
      d->file = std::move(*file);
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t n = size * count;
  if (!d->file) return 0;  // not reachable: the final headers came first
  d->count += n;
  if (d->count > d->expected_size) {
    d->too_large = true;
    return 0;
  }
  d->sha256.update(std::string_view(data, n));
  if (auto written = d->file->append(std::string_view(data, n)); !written) {
    d->write_error = written.error().text;
    return 0;
  }
  return n;
}

void clean_updates_folder(const std::filesystem::path& folder, const std::filesystem::path& target) {
  const auto entries = platform::list_folder(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::filesystem::path& path = entry.path;
    if (path == target || path.extension() == ".part") continue;
    // Files only: sub-folders stay, even empty ones.
    (void)platform::remove_file(path);
  }
}

// The verified installer is a program of its own: let its owner run it.
void make_runnable(const std::filesystem::path& path) { platform::make_owner_runnable(path); }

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
  // Like the rest of the data folder, the user's alone.
  if (auto created = platform::create_private_folder(updates_folder); !created) {
    return fail("cannot create " + updates_folder.string() + ": " + created.error().text);
  }

  const std::filesystem::path target = updates_folder / installer_name(offer.version);
  const std::string expected = text::ascii_lower(offer.sha256);
  const DownloadedUpdate result{offer.version, target, offer.dismissible};

  clean_updates_folder(updates_folder, target);

  if (platform::regular_file_size(target)) {
    if (const auto digest = manifest::digest_file(target); digest && digest->sha256 == expected) {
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
    d.file.reset();
    (void)platform::remove_file(d.partial);
    return fail("download is larger than the manifest says (" + std::to_string(offer.size) + ")");
  }
  if (d.write_error) return fail("cannot write: " + *d.write_error);
  if (code != CURLE_OK) return fail("download broke: " + http::describe(code, error_buffer));
  if (auto synced = d.file->sync(); !synced) return fail("cannot write: " + synced.error().text);
  if (auto closed = d.file->close(); !closed) return fail("cannot write: " + closed.error().text);

  const std::string digest = d.sha256.hex();
  if (d.count != offer.size || digest != expected) {
    (void)platform::remove_file(d.partial);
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

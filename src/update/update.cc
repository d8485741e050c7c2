// Update check, installer download and the hourly loop.
#include "update/update.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "http/http.h"
#include "manifest/sha256.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace tavoro::update {
namespace {

// A request with the update's rules: HTTPS only, also after redirects; the settings' authorities.
http::Request update_request(std::string_view url, const HttpSettings& settings) {
  http::Request request;
  request.url = url;
  // HTTPS-only also binds redirects: a Location that leads to plain http fails the request instead
  // of being followed.
  request.schemes = http::Schemes::https;
  request.follow_redirects = true;
  // A status of 400 or more becomes the client's error text, e.g. "The requested URL returned
  // error: 404", which the callers log or return.
  request.error_status_fails = true;
  // ca_file, when set, replaces the system roots; extra_ca_pem is trusted on top of whichever
  // roots are in use.
  request.trust = http::Trust{settings.ca_file, settings.extra_ca_pem};
  return request;
}

// The manifest body, bounded.
class BodySink : public http::Receiver {
 public:
  explicit BodySink(std::size_t limit) : m_limit(limit) {}
  bool start_body() override { return true; }
  bool take(std::string_view piece) override {
    // The check comes before the append, so the body never exceeds the limit. For example, with a
    // limit of 100 and 90 bytes held, a 20-byte piece gives 110 and aborts the transfer without
    // appending.
    if (m_body.size() + piece.size() > m_limit) {
      m_too_large = true;
      return false;
    }
    m_body.append(piece);
    return true;
  }
  std::string& body() { return m_body; }
  bool too_large() const { return m_too_large; }

 private:
  std::string m_body;
  std::size_t m_limit;
  bool m_too_large = false;
};

Result<std::string> fetch_manifest(const std::string& endpoint, const HttpSettings& settings) {
  BodySink sink(settings.manifest_size_limit);
  http::Request request = update_request(endpoint, settings);
  request.limits.total = settings.manifest_time_limit;
  request.decode_gzip = true;
  const auto got = http::get(request, sink).answer;
  // Checked before the client's result, because the aborted transfer also comes back as an error;
  // this order reports the size instead of the abort.
  if (sink.too_large())
    return fail("the manifest is larger than " + std::to_string(settings.manifest_size_limit) + " bytes");
  if (!got) return fail(got.error().text);
  return std::move(sink.body());
}

// One installer transfer: the partial file is made once the final response's headers are
// in, then every piece is counted, hashed and written as it arrives.
struct Download : http::Receiver {
  std::filesystem::path partial;
  // Taken from the offer; take() stops the transfer as soon as the running count passes it.
  std::uint64_t expected_size = 0;
  std::optional<platform::WritableFile> file;
  bool body_started = false;
  std::uint64_t count = 0;
  manifest::Sha256 sha256;
  std::optional<std::string> create_error;
  std::optional<std::string> write_error;
  bool too_large = false;

  // Called only once the final response's headers are in, so redirects and error statuses never
  // create or truncate the partial file. body_started lets download_update tell "no body at all"
  // from a broken transfer.
  bool start_body() override {
    body_started = true;
    // Never through a link: one planted under the partial name must not redirect the download.
    auto opened =
        platform::WritableFile::for_path(partial, platform::WriteMode::replace, platform::FileAccess::owner_only);
    if (!opened) {
      create_error = opened.error().text;
      return false;
    }
    // take() dereferences file without checking; it relies on start_body having succeeded before
    // any piece arrives.
    file = std::move(*opened);
    return true;
  }

  bool take(std::string_view piece) override {
    count += piece.size();
    // The count is raised before hashing and writing, so the piece that overflows is neither
    // hashed nor written. For example, with expected_size 999, a single 1000-byte piece sets
    // too_large and writes nothing.
    if (count > expected_size) {
      too_large = true;
      return false;
    }
    sha256.update(piece);
    if (auto written = file->append(piece); !written) {
      write_error = written.error().text;
      return false;
    }
    return true;
  }
};

void clean_updates_folder(const std::filesystem::path& folder, const std::filesystem::path& target) {
  const auto entries = platform::list_folder(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::filesystem::path& path = entry.path;
    // The target is kept so a verified installer can be reused, and every .part file is kept, even
    // those of other versions. Everything else that is not a folder goes, including links; removal
    // failures are ignored.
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
  // An unreadable version falls back to the default SemVer, so any offered release compares as
  // newer.
  return version ? *version : manifest::SemVer{};
}

std::string installer_name(std::string_view version) { return "Tavoro-POS-" + std::string(version) + "-x64-setup.exe"; }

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
  // The mark is loaded before acceptance so releases older than it are skipped. It is saved only
  // after an offer is accepted, so a rejected or skipped manifest never moves it. A failed save
  // only warns; the offer is still returned.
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
  // Lower-cased so that an upper-case digest in the manifest still matches the computed hex text.
  const std::string expected = text::ascii_lower(offer.sha256);
  const DownloadedUpdate result{offer.version, target, offer.dismissible};

  // Cleaning happens before the reuse check; the target itself is spared so the check below can
  // still find it.
  clean_updates_folder(updates_folder, target);

  if (platform::regular_file_size(target)) {
    // A present target is reused only when its digest matches. Otherwise the code falls through,
    // downloads again and renames over it.
    if (const auto digest = manifest::digest_file(target); digest && digest->sha256 == expected) {
      make_runnable(target);
      log::info(log::target::update, "update: {} is already downloaded", offer.version);
      return result;
    }
  }

  Download d;
  // "…-x64-setup.exe" becomes "…-x64-setup.part" in the same folder.
  d.partial = std::filesystem::path(target).replace_extension("part");
  d.expected_size = offer.size;
  // No overall limit: a slow but steady download goes on; one that stalls stops.
  http::Request request = update_request(offer.url, http);
  request.limits.connect = http.connect_limit;
  request.limits.stall = http.stall_limit;
  const auto got = http::get(request, d).answer;
  const std::string partial_text = d.partial.string();

  // The checks run in this order. A create failure comes first. A response without a body, such as
  // a 404 or too many redirects, leaves any earlier partial untouched. An oversized body deletes
  // the partial. A broken transfer, such as a stall, keeps what was written.
  if (d.create_error) return fail("cannot write " + partial_text + ": " + *d.create_error);
  if (!d.body_started) return fail("download failed: " + (got ? std::string("no response") : got.error().text));
  if (d.too_large) {
    // The file is closed before it is removed.
    d.file.reset();
    (void)platform::remove_file(d.partial);
    return fail("download is larger than the manifest says (" + std::to_string(offer.size) + ")");
  }
  if (d.write_error) return fail("cannot write: " + *d.write_error);
  if (!got) return fail("download broke: " + got.error().text);
  // Synced and finished before verification and the rename, so the renamed installer's bytes are
  // on disk.
  if (auto synced = d.file->sync(); !synced) return fail("cannot write: " + synced.error().text);
  if (auto closed = d.file->finish(); !closed) return fail("cannot write: " + closed.error().text);

  const std::string digest = d.sha256.hex();
  // A size mismatch here catches a server that closed cleanly too early: the transfer succeeded
  // but fewer bytes arrived than offered.
  if (d.count != offer.size || digest != expected) {
    (void)platform::remove_file(d.partial);
    return fail("download does not match the manifest (size " + std::to_string(d.count) + ", sha256 " + digest + ")");
  }
  // Made runnable before the rename, so the target name never points at a non-runnable file.
  make_runnable(d.partial);
  if (auto renamed = platform::rename_durably(d.partial, target); !renamed) {
    return fail("cannot finish " + renamed.error().text);
  }
  log::info(log::target::update, "update: {} downloaded and verified", offer.version);
  return result;
}

std::optional<DownloadedUpdate> update_loop(const LoopSettings& settings, const Wait& wait) {
  while (true) {
    // A failed download is only logged; the loop waits and checks again from scratch. It returns
    // only with a verified installer or when wait answers false.
    if (const auto offer = check_for_update(settings.check, settings.http)) {
      auto downloaded = download_update(*offer, settings.updates_folder, settings.http);
      if (downloaded) return *downloaded;
      log::warn(log::target::shell, "update: {}", downloaded.error().text);
    }
    if (!wait(settings.interval)) return std::nullopt;
  }
}

}  // namespace tavoro::update

// The update check and download: fetch and accept the signed release manifest, download the
// installer it names into the updates folder and verify its size and SHA-256; the hourly
// loop that does both until one installer is ready. Runs on the launch thread (blocking).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"

namespace tavoro::update {

// How the check and the download use the HTTP client (src/http): GET over HTTPS only, also
// after redirects; the server's certificate verified against the system's roots or the given
// authorities; a status of 400 or more is a failure; these time and size limits.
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

struct DownloadedUpdate {
  std::string version;              // the offer's version text
  std::filesystem::path installer;  // full path of the verified installer
  bool dismissible = false;
  bool operator==(const DownloadedUpdate&) const = default;
};

struct CheckSettings {
  std::string endpoint;             // https://{host}/pos/latest.json
  manifest::SemVer installed;       // see installed_version
  std::int64_t build_time = 0;      // whole Unix seconds
  std::filesystem::path mark_file;  // manifest-seen.json in the data folder
  std::string release_key;          // PEM text
};

// The configured version read as SemVer; 0.0.0 when it does not read.
manifest::SemVer installed_version(std::string_view configured);

// "Tavoro-POS-{version}-x64-setup.exe"
std::string installer_name(std::string_view version);

// Fetches, verifies and accepts the manifest and advances the mark. Logs every outcome
// itself; nothing when there is no acceptable release or it could not be fetched.
std::optional<manifest::Offer> check_for_update(const CheckSettings& settings, const HttpSettings& http = {});

// Downloads (or finds already downloaded) the offered installer into the updates folder.
// The error is the text the loop logs after "update: ".
Result<DownloadedUpdate> download_update(const manifest::Offer& offer, const std::filesystem::path& updates_folder,
                                         const HttpSettings& http = {});

struct LoopSettings {
  CheckSettings check;
  std::filesystem::path updates_folder;
  HttpSettings http;
  std::chrono::seconds interval{3600};  // from the end of one pass to the next check
};

// Waits between passes; false ends the loop (the shell passes a plain sleep that always
// answers true, tests stop it).
using Wait = std::function<bool(std::chrono::seconds)>;

// Checks at once, then after every pass that did not give a verified installer waits and
// checks again. Returns the installer to announce, or nothing when the wait said stop.
std::optional<DownloadedUpdate> update_loop(const LoopSettings& settings, const Wait& wait);

}  // namespace tavoro::update

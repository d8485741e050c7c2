// The signed release manifest: reading and verifying it against the release key, the
// canonical bytes that the signature covers, the acceptance rules for this installation and
// the high-water mark file (manifest-seen.json). Any thread; only the mark functions touch
// the disk, and nothing here keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "manifest/date_time.h"
#include "manifest/semver.h"

namespace tavoro::manifest {

struct Manifest {
  std::string url;
  std::string sha256;  // 64 hexadecimal digits, letter case as published
  std::string notes_url;
  DateTime published_at;
  SemVer version;
  SemVer min_supported;
  std::uint64_t size = 0;
};

struct ManifestError {
  enum class Kind { malformed, schema, channel, http, signature };
  Kind kind = Kind::malformed;
  std::string text;  // what is wrong, for malformed only

  // "Schema", "Channel", "Http", "Signature", or Malformed("text") with the text quoted
  // and escaped, as the update check writes it to the log.
  std::string log_form() const;
  bool operator==(const ManifestError&) const = default;
};

// Verifies a manifest text against the release key (PEM of an Ed25519 public key). The
// field rules run first, in a fixed order, then the key is read and the signature checked.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text, std::string_view release_key_pem);

// The signed form of a JSON value: members sorted by the bytes of their keys, no white
// space, minimal string escapes, integers in plain decimal and other numbers as the
// shortest text that reads back to the same double.
std::string canonical_bytes(const nlohmann::json& value);

// The canonical bytes of a manifest object without its top-level "signature" member.
std::string canonical_unsigned_bytes(const nlohmann::json& manifest_object);

// What an accepted manifest offers to this installation.
struct Offer {
  std::string version;  // SemVer text of the manifest's version
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool dismissible = false;  // the installed version is at least min_supported
};

// The high-water mark: the newest manifest ever accepted here.
struct Mark {
  DateTime published_at;
  SemVer version;
};

// Rules in order: strictly newer version, published no earlier than the build time (whole
// Unix seconds), no earlier than the mark. The error is the skip reason.
std::expected<Offer, std::string> accept_manifest(const Manifest& manifest, const SemVer& installed,
                                                  std::int64_t build_time, const std::optional<Mark>& mark);

// Reads manifest-seen.json: an object with "published_at" and "version" or a two-element
// array of the same; every problem reads as no mark.
std::optional<Mark> load_mark(const std::filesystem::path& mark_file);

// The exact compact text of the mark file.
std::string mark_text(const Mark& mark);

// Writes the mark of an accepted manifest through manifest-seen.tmp beside the mark file.
Status save_mark(const std::filesystem::path& mark_file, const Manifest& manifest);

}  // namespace tavoro::manifest

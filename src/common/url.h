// URL references: splitting into their five components, resolution against a base, a
// validity check for absolute URLs, and the scheme, host and origin the shell's checks
// compare. Pure functions of their arguments; any thread.
//
// Percent-escapes are never decoded or re-encoded here: the trouble pages receive their
// parameters as every byte escaped, and those escapes must reach the page exactly as written.
// That is also why GLib's resolver (g_uri_resolve_relative) is not used: it re-normalises
// escapes (decoding unreserved ones such as %41 to "A"), which breaks the byte-for-byte form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavoro::url {

// The components of a URL reference as RFC 3986, appendix B, splits them. Absent components
// are nothing; an empty one ("http://a?" has an empty query) is an empty text.
struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool operator==(const Reference&) const = default;
};

Reference split(std::string_view text);

// The reference written out again; join(split(text)) == text.
std::string join(const Reference& reference);

// Resolves `reference` against the absolute URL `base` (RFC 3986, section 5.2), keeping every
// escape as written. Fails when the base has no scheme or the result is not a valid URL.
Result<std::string> resolve(std::string_view base, std::string_view reference);

// Ok when the text is an absolute URL: a well-formed scheme, only printable ASCII, complete
// %XX escapes, a numeric port up to 65535 and closed brackets around an IP literal. The error
// says what is wrong.
Status check_absolute(std::string_view text);

// Scheme and host of a URL, lower-cased as the engine's canonical form has them. The scheme
// is empty when the text has no well-formed one, the host when it has no authority.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
  // The text after "scheme:" begins with "/": the URL can serve as a base for relative
  // references.
  bool hierarchical = false;
};

SchemeAndHost scheme_and_host(std::string_view url);

// An origin as the engine serialises it, "scheme://host[:port]" and nothing more. Compared
// as written: the engine's serialisation is already canonical.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

// Nothing when the text is not exactly such an origin (user, path, query, fragment, an empty
// or non-numeric port, a port above 65535).
std::optional<Origin> parse_origin(std::string_view text);

// The origin of the document at `url` as the permission table compares it:
// "scheme://host[:port]" with scheme and host lower-cased and any user name dropped, or "null"
// for an address without a host (about:, data:, a malformed one), as the engine serialises an
// opaque origin.
std::string origin_of(std::string_view url);

}  // namespace tavoro::url

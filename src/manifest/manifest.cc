// Release manifest verification, canonical form, acceptance and the mark file.
#include "manifest/manifest.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json.h"
#include "manifest/ed25519.h"
#include "platform/file.h"

namespace tavoro::manifest {
namespace {

using Json = nlohmann::json;

// Only the malformed kind carries a text; the other kinds print only their name in log_form.
ManifestError malformed(std::string text) { return ManifestError{ManifestError::Kind::malformed, std::move(text)}; }
ManifestError error_of(ManifestError::Kind kind) { return ManifestError{kind, {}}; }

void append_canonical_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Compared as unsigned, so bytes of 0x80 and above are never taken for control bytes where
    // char is signed.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The shortest text that reads back to the same double, laid out as 0.5, 100.0, 1e21,
// 1.5e-7: plain notation while the decimal point falls within 16 digits of the first
// digit (and no more than 5 zeros follow "0."), scientific otherwise.
void append_canonical_double(std::string& out, double value) {
  char buffer[64];
  // Scientific form with no precision gives the fewest digits that read back exactly, e.g.
  // "1.5e-07" for 0.00000015; the digits and the exponent are then laid out again below.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (ec != std::errc() || text.empty()) {
    out += "null";  // not reachable for the finite numbers a JSON reader produces
    return;
  }
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  // For "1.5e-07" this gives digits "15" and exponent -7.
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading '+', so "e+21" is read from "21".
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const auto length = static_cast<int>(digits.size());
  // Example 100.0: to_chars gives "1e+02", so digits "1", length 1, exponent 2, k 2 and point 3.
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int point = length + k;           // position of the decimal point after the first digit
  // Whole numbers with at most 16 digits before the point: 100.0 prints "1" plus "00" plus ".0".
  // For 1e21 the point is 22, so it falls to scientific.
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // The exponent has no '+' and no leading zeros: 1.5e-7 prints "1.5e-7", 1e21 prints "1e21".
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

// Integers print in full and floats through append_canonical_double, so 1 and 1.0 give different
// bytes ("1" and "1.0"), and the signed form keeps the reader's distinction between them.
void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_canonical_double(out, value.get<double>());
      break;
    case Json::value_t::string:
      append_canonical_string(out, value.get_ref<const std::string&>());
      break;
    default:
      out += "null";
      break;  // binary and discarded values never come from text
  }
}

// Written with an explicit stack: a document of deeply nested arrays must not exhaust the
// thread's stack.
std::string canonical_form(const Json& root, std::string_view skipped_top_key) {
  // One open container: the value being written, for objects its members in output order, and the
  // index of the next child to write.
  struct Frame {
    const Json* value;
    // Pointers into root's members; they stay valid because root is not changed during the call.
    std::vector<const Json::object_t::value_type*> members;  // objects: sorted by key bytes
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;
  // Scalars are written at once; a container writes its opening bracket and pushes a frame, and
  // the loop below writes its children.
  const auto open = [&](const Json& value, std::string_view skip) {
    if (value.is_object()) {
      Frame frame{&value, {}, 0};
      for (const auto& member : *value.get_ptr<const Json::object_t*>()) {
        // Only the root gets a skip key, so a nested member named "signature" stays in the signed
        // bytes; an empty skip key skips nothing.
        if (!skip.empty() && member.first == skip) continue;
        frame.members.push_back(&member);
      }
      // Keys sort by unsigned byte value, so the order does not depend on whether char is signed;
      // {"b":1,"a":2} is written as {"a":2,"b":1}.
      std::sort(frame.members.begin(), frame.members.end(), [](const auto* a, const auto* b) {
        return std::lexicographical_compare(
            a->first.begin(), a->first.end(), b->first.begin(), b->first.end(),
            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
      });
      out += '{';
      stack.push_back(std::move(frame));
    } else if (value.is_array()) {
      out += '[';
      stack.push_back(Frame{&value, {}, 0});
    } else {
      append_scalar(out, value);
    }
  };
  open(root, skipped_top_key);
  while (!stack.empty()) {
    // frame refers into stack, and open may push and so reallocate it; each branch therefore
    // finishes with frame before calling open.
    Frame& frame = stack.back();
    if (frame.value->is_object()) {
      if (frame.next == frame.members.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      const auto* member = frame.members[frame.next++];
      // next has already advanced, so a comma goes before every child but the first.
      if (frame.next > 1) out += ',';
      append_canonical_string(out, member->first);
      out += ':';
      open(member->second, {});
    } else {
      const auto& array = *frame.value->get_ptr<const Json::array_t*>();
      if (frame.next == array.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      const Json& element = array[frame.next++];
      if (frame.next > 1) out += ',';
      open(element, {});
    }
  }
  return out;
}

// A null object, a non-object or a missing key all give null, so a lookup inside a missing or
// wrongly typed "windows" needs no separate check.
const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// Tells the two failures apart in the text: "missing channel" against "channel not a string".
std::expected<std::string, ManifestError> required_string(const Json* object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::unexpected(malformed(fmt::format("missing {}", key)));
  if (!value->is_string()) return std::unexpected(malformed(fmt::format("{} not a string", key)));
  return value->get<std::string>();
}

// Both letter cases pass, and the sha256 is stored as given, not folded to one case.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// A malformed error prints as Malformed("…") with its text escaped, so a text holding quotes or
// line ends stays on one log line.
std::string ManifestError::log_form() const {
  switch (kind) {
    case Kind::schema:
      return "Schema";
    case Kind::channel:
      return "Channel";
    case Kind::http:
      return "Http";
    case Kind::signature:
      return "Signature";
    case Kind::malformed:
      break;
  }
  std::string out = "Malformed(\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F)
          out += fmt::format("\\u{{{:x}}}", byte);
        else
          out += c;
    }
  }
  out += "\")";
  return out;
}

std::string canonical_bytes(const Json& value) { return canonical_form(value, {}); }

// The signed bytes: the whole top-level object in canonical form, without its "signature" member.
std::string canonical_unsigned_bytes(const Json& manifest_object) {
  return canonical_form(manifest_object, "signature");
}

// The order of the checks decides which error a bad manifest reports: the signature is verified
// last, so an unsigned manifest with a bad field reports that field, and a release key that cannot
// be read gives a malformed error only after every field has passed.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text, std::string_view release_key_pem) {
  auto read = json::read_json(text);
  if (!read) return std::unexpected(malformed(read.error().text));
  // The whole document is kept because the signed bytes come from it, including members not read
  // into Manifest, so the signature covers them too.
  const Json document = std::move(*read);
  if (!document.is_object()) return std::unexpected(malformed("not an object"));
  const Json* top = &document;

  const Json* schema = member(top, "schema_version");
  if (schema == nullptr) return std::unexpected(malformed("missing schema_version"));
  // The reader stores non-negative integers as unsigned; values above the int64 maximum are
  // refused here so the get<std::int64_t> below cannot wrap. 1.0 is a float and gives "not an
  // integer", while 2 gives Kind::schema.
  const bool schema_is_integer =
      schema->is_number_integer() &&
      (!schema->is_number_unsigned() ||
       schema->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!schema_is_integer) return std::unexpected(malformed("schema_version not an integer"));
  if (schema->get<std::int64_t>() != 1) return std::unexpected(error_of(ManifestError::Kind::schema));

  auto channel = required_string(top, "channel");
  if (!channel) return std::unexpected(channel.error());
  // An exact, case-sensitive match: "Stable" is a channel error.
  if (*channel != "stable") return std::unexpected(error_of(ManifestError::Kind::channel));

  Manifest manifest;
  // Both versions go through the same steps, and a parse error is prefixed with its key, e.g.
  // "min_supported: …".
  for (const auto& [key, target] : {std::pair<std::string_view, SemVer*>{"version", &manifest.version},
                                    std::pair<std::string_view, SemVer*>{"min_supported", &manifest.min_supported}}) {
    auto text_value = required_string(top, key);
    if (!text_value) return std::unexpected(text_value.error());
    auto version = parse_semver(*text_value);
    if (!version) return std::unexpected(malformed(fmt::format("{}: {}", key, version.error().text)));
    *target = std::move(*version);
  }

  auto published_at = required_string(top, "published_at");
  if (!published_at) return std::unexpected(published_at.error());
  auto published = parse_rfc3339(*published_at);
  if (!published) return std::unexpected(malformed("published_at: " + published.error().text));
  manifest.published_at = *published;

  auto notes_url = required_string(top, "notes_url");
  if (!notes_url) return std::unexpected(notes_url.error());
  manifest.notes_url = std::move(*notes_url);

  const Json* windows = member(top, "windows");
  if (windows == nullptr) return std::unexpected(malformed("missing windows"));

  auto url = required_string(windows, "url");
  if (!url) return std::unexpected(url.error());
  if (url->size() < 8 || std::string_view(*url).substr(0, 8) != "https://") {
    return std::unexpected(error_of(ManifestError::Kind::http));
  }
  manifest.url = std::move(*url);

  const Json* size = member(windows, "size");
  if (size == nullptr) return std::unexpected(malformed("missing size"));
  // Negative numbers are stored as signed and fractions as floats, so both fail
  // is_number_unsigned; the largest accepted size is 18446744073709551615.
  if (!size->is_number_unsigned() || size->get<std::uint64_t>() == 0) return std::unexpected(malformed("size"));
  manifest.size = size->get<std::uint64_t>();

  auto sha256 = required_string(windows, "sha256");
  if (!sha256) return std::unexpected(sha256.error());
  // Exactly 64 hex digits in either case, the text of 32 bytes.
  if (sha256->size() != 64 || !std::all_of(sha256->begin(), sha256->end(), is_hex_digit)) {
    return std::unexpected(malformed("sha256"));
  }
  manifest.sha256 = std::move(*sha256);

  auto signature_text = required_string(top, "signature");
  if (!signature_text) return std::unexpected(signature_text.error());
  const auto signature = text::decode_base64(*signature_text);
  // Undecodable base64 or a length other than 64 bytes counts as a signature error, not as
  // malformed.
  if (!signature || signature->size() != 64) return std::unexpected(error_of(ManifestError::Kind::signature));

  auto key = read_ed25519_public_key(release_key_pem);
  if (!key) return std::unexpected(malformed("release key: " + key.error().text));

  // The signature must cover the canonical bytes of the parsed document, so members may be
  // reordered or re-spaced in transit and still verify.
  if (!verify_ed25519(*key, canonical_unsigned_bytes(document), *signature)) {
    return std::unexpected(error_of(ManifestError::Kind::signature));
  }
  return manifest;
}

std::expected<Offer, std::string> accept_manifest(const Manifest& manifest, const SemVer& installed,
                                                  std::int64_t build_time, const std::optional<Mark>& mark) {
  // An equal version is refused as well as an older one.
  if (compare_versions(manifest.version, installed) <= 0) {
    return std::unexpected(fmt::format("{} is not newer than {}", to_string(manifest.version), to_string(installed)));
  }
  const Instant published = to_instant(manifest.published_at);
  // Compared in whole Unix seconds; a manifest published in the build's own second passes.
  if (published.unix_seconds < build_time) return std::unexpected(std::string("published before this build"));
  // Only a strictly earlier instant is refused, so a manifest published at the same instant as the
  // mark passes.
  if (mark && published < to_instant(mark->published_at)) {
    return std::unexpected(std::string("older than the high-water mark"));
  }
  // The offer can be dismissed only while the installed version is at least min_supported.
  return Offer{
      .version = to_string(manifest.version),
      .url = manifest.url,
      .sha256 = manifest.sha256,
      .size = manifest.size,
      .dismissible = compare_versions(installed, manifest.min_supported) >= 0,
  };
}

constexpr std::size_t largest_mark_file = 64 * 1024;  // a mark is well under 200 bytes

std::optional<Mark> load_mark(const std::filesystem::path& mark_file) {
  // Bounded, and never a FIFO or a device in its place: a file that is not a mark reads as none.
  const auto bytes = platform::read_file(mark_file, largest_mark_file + 1);
  // Asking for one byte past the limit tells a file over the limit from one exactly at it.
  if (!bytes || bytes->size() > largest_mark_file) return std::nullopt;
  const auto read = json::read_json(*bytes);
  if (!read) return std::nullopt;
  const Json& document = *read;
  const Json* published_at = nullptr;
  const Json* version = nullptr;
  // Two shapes are read: an object with both keys, or a two-element array [published_at, version].
  // mark_text writes the object form.
  if (document.is_object()) {
    published_at = member(&document, "published_at");
    version = member(&document, "version");
  } else if (document.is_array() && document.size() == 2) {
    published_at = &document[0];
    version = &document[1];
  }
  if (published_at == nullptr || version == nullptr || !published_at->is_string() || !version->is_string()) {
    return std::nullopt;
  }
  auto when = parse_rfc3339(published_at->get_ref<const std::string&>());
  auto which = parse_semver(version->get_ref<const std::string&>());
  // Any part that does not parse yields no mark rather than an error.
  if (!when || !which) return std::nullopt;
  return Mark{*when, std::move(*which)};
}

std::string mark_text(const Mark& mark) {
  // Keys are written in byte order, the same order canonical_form would give them.
  std::string out = "{\"published_at\":";
  append_canonical_string(out, to_rfc3339(mark.published_at));
  out += ",\"version\":";
  append_canonical_string(out, to_string(mark.version));
  out += '}';
  return out;
}

Status save_mark(const std::filesystem::path& mark_file, const Manifest& manifest) {
  // The text goes through a temporary file named manifest-seen.tmp beside the mark, with access
  // limited to the owner.
  const Mark mark{manifest.published_at, manifest.version};
  return platform::write_file_replacing(mark_file, mark_file.parent_path() / "manifest-seen.tmp", mark_text(mark),
                                        platform::FileAccess::owner_only);
}

}  // namespace tavoro::manifest

// UTF-8 and white-space helpers.
#include "common/text.h"

namespace tavoro::text {
namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or the length of the maximal
// invalid subpart to replace with one U+FFFD, returned negated.
int sequence_length(std::string_view bytes, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = b(i);
  // ASCII: a single byte.
  if (lead < 0x80) return 1;
  int needed = 0;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are excluded, because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    // After E0 the second byte must be at least A0 (no overlong three-byte forms); after ED it
    // must be at most 9F (no surrogates D800 to DFFF).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    // After F0 the second byte must be at least 90 (no overlong forms); after F4 it must be at
    // most 8F, which caps code points at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF is invalid alone and is replaced one byte at a
    // time.
    return -1;
  }
  for (int k = 1; k <= needed; ++k) {
    // A sequence cut off by the end counts the lead and the good continuations as one bad subpart:
    // a trailing E2 82 returns -2, so both bytes become one U+FFFD.
    if (i + k >= bytes.size()) return -k;
    const unsigned char c = b(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    // The bad byte is not consumed, so it starts the next sequence: for E2 41, k is 1 and -1 is
    // returned, giving U+FFFD followed by 'A'.
    if (c < lo || c > hi) return -k;
  }
  return needed + 1;
}

// These are the Unicode White_Space code points; U+2000 to U+200A are the range in the default
// branch.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// length comes from a positive sequence_length, so only 1 to 4 arrive, and the default branch
// handles 4. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_at(std::string_view s, std::size_t i, int length) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (length) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = sequence_length(bytes, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only an estimate: each replaced byte may grow from 1 to 3 bytes of output.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = sequence_length(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      out.append("\xEF\xBF\xBD");
      // The negated length skips exactly the maximal invalid subpart that this one U+FFFD
      // replaces.
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  // Leading: walk forward over whole characters.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const int length = sequence_length(s, begin);
    // Leading trimming stops at the first invalid sequence and keeps it.
    if (length < 0 || !is_white_space(decode_at(s, begin, length))) break;
    begin += static_cast<std::size_t>(length);
  }
  // Trailing: find the start of the last character by skipping continuation bytes.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const int length = sequence_length(s, start);
    // Trimming stops unless the bytes from start form one valid white-space character ending
    // exactly at end. A trailing E3 80 80 (U+3000) has length 3 and ends at end, so it is removed.
    if (length < 0 || start + static_cast<std::size_t>(length) != end || !is_white_space(decode_at(s, start, length)))
      break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii_whitespace(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  // Empty or all-blank input gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High nibble first: the byte 0xA5 gives "a5".
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

// Only A to Z change; bytes of 0x80 and above stay as they are, so UTF-8 text keeps its encoding.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  // A text shorter than the prefix is false without comparing.
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// U+20AC takes the three-byte branch: E2, then 0x80 | (0x82 & 0x3F) = 82, then 0x80 | 0x2C = AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

enum class Escaping { field, quoted_field, path };

void append_escaped(std::string& out, std::string_view text, Escaping escaping) {
  static constexpr char hex[] = "0123456789abcdef";
  const bool path = escaping == Escaping::path;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Path mode leaves the backslash as it is, and only quoted_field escapes the double quote.
    if ((c == '\\' && !path) || (c == '"' && escaping == Escaping::quoted_field)) {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n' && !path) {
      out += "\\n";
    } else if (c == '\r' && !path) {
      out += "\\r";
    } else if (c == '\t' && !path) {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u{";
      if (byte >= 0x10) out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
      out.push_back('}');
    } else {
      // Bytes of 0x80 and above are copied as they are, so multi-byte UTF-8 passes through whole.
      out.push_back(c);
    }
  }
}

}  // namespace

std::string escape_for_log(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  append_escaped(out, field, Escaping::field);
  return out;
}

std::string quote_for_log(std::string_view field) {
  // The opening quote is written before the escaped body and the closing one after it, so only
  // quotes inside the field are escaped.
  std::string out = "\"";
  append_escaped(out, field, Escaping::quoted_field);
  out.push_back('"');
  return out;
}

std::string path_for_log(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  append_escaped(out, path, Escaping::path);
  return out;
}

}  // namespace tavoro::text

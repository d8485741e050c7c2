// Lower-casing through the case mapping of the system's ICU, whichever version it has
// (platform/icu_linux.h), which carries the special and contextual rules. Where the system
// has no usable ICU, through the C library's simple mapping of the C.UTF-8 locale (one
// character to one, no special or contextual rules), said once in the log.
#include "fonts/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "platform/icu_linux.h"
#include "platform/system_library.h"

namespace tavoro::fonts {
namespace {

constexpr int u_zero_error = 0;
constexpr int u_buffer_overflow_error = 15;

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The code points of valid UTF-8 (text::utf8_lossy's output).
std::u32string decode(std::string_view valid_utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < valid_utf8.size();) {
    const auto lead = static_cast<unsigned char>(valid_utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(valid_utf8[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

std::u16string to_utf16(const std::u32string& code_points) {
  std::u16string out;
  for (const char32_t c : code_points) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

// ICU's output is well-formed UTF-16 made from well-formed input.
std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    }
    text::append_utf8(out, c);
  }
  return out;
}

// Lower-casing can lengthen the text (U+0130 takes two units); measure first.
std::optional<std::string> icu_lower(platform::IcuStrToLower str_to_lower, const std::u32string& code_points) {
  const std::u16string text = to_utf16(code_points);
  const auto text_length = static_cast<std::int32_t>(text.size());
  int status = u_zero_error;
  const std::int32_t length = str_to_lower(nullptr, 0, text.data(), text_length, "", &status);
  if (status != u_buffer_overflow_error && status > u_zero_error) return std::nullopt;
  std::u16string lower(static_cast<std::size_t>(length), u'\0');
  status = u_zero_error;
  str_to_lower(lower.data(), length, text.data(), text_length, "", &status);
  if (status > u_zero_error) return std::nullopt;
  return to_utf8(lower);
}

// The C library's mapping in C.UTF-8, never the user's locale, so that the language does not
// change the result either.
std::string simple_lower(const std::u32string& code_points) {
  static const locale_t c_utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  for (const char32_t c : code_points) {
    char32_t lower = c;
    if (c < 0x80) {
      lower = static_cast<char32_t>(text::ascii_lower(static_cast<char>(c)));
    } else if (c_utf8 != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), c_utf8));
    }
    text::append_utf8(out, lower);
  }
  return out;
}

const platform::IcuCaseMapping* system_icu() {
  const auto& mapping = platform::icu_case_mapping();
  static std::once_flag told;
  if (!mapping) {
    std::call_once(told, [&] {
      log::warn(log::target::fonts, "fonts: {}; family names are lower-cased without ICU's special rules",
                mapping.error().text);
    });
  }
  return mapping ? &*mapping : nullptr;
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  // Most names are ASCII; their lower case needs no tables.
  if (is_ascii(utf8)) return text::ascii_lower(utf8);

  // The replacement of invalid sequences is our own, so that it is the same on both systems.
  const std::string valid = text::utf8_lossy(utf8);
  const std::u32string code_points = decode(valid);
  if (const auto* icu = system_icu()) {
    if (auto lower = icu_lower(icu->str_to_lower, code_points)) return std::move(*lower);
    return valid;
  }
  return simple_lower(code_points);
}

bool lower_case_is_full() { return platform::icu_library().has_value(); }

}  // namespace tavoro::fonts

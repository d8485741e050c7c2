// Lower-casing through the linked ICU's case mapping, which carries the special and
// contextual rules.
#include "fonts/unicode_case.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

#include "common/text.h"

namespace tavoro::fonts {
namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  // Most names are ASCII; their lower case needs no tables.
  if (is_ascii(utf8)) return text::ascii_lower(utf8);

  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
  std::vector<UChar> utf16(static_cast<std::size_t>(utf16_length) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(utf8);

  // Lower-casing can lengthen the text (U+0130 takes two units); measure first.
  status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(nullptr, 0, utf16.data(), utf16_length, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
  std::vector<UChar> lower(static_cast<std::size_t>(lower_length) + 1);
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return std::string(utf8);

  status = U_ZERO_ERROR;
  int32_t out_length = 0;
  u_strToUTF8(nullptr, 0, &out_length, lower.data(), lower_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
  std::string out(static_cast<std::size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  return out;
}

bool lower_case_is_full() { return true; }

}  // namespace tavoro::fonts

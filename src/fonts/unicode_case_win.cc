// Lower-casing through the system's ICU (icu.dll), which carries the special and contextual
// rules; where the system has no ICU, through its own simple mapping (LCMapStringEx with the
// invariant locale, so the user's language never changes the result either).
#include "fonts/unicode_case.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/text.h"
#include "platform/system_library.h"

// ICU's C interface as icu.dll exports it (the names carry no version suffix there).
extern "C" std::int32_t u_strToLower(wchar_t* dest, std::int32_t dest_capacity, const wchar_t* src,
                                     std::int32_t src_length, const char* locale, int* error_code);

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

std::wstring to_utf16(std::string_view valid_utf8) {
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, valid_utf8.data(), static_cast<int>(valid_utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, valid_utf8.data(), static_cast<int>(valid_utf8.size()), wide.data(), length);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length, nullptr, nullptr);
  return out;
}

// Lower-casing can lengthen the text (U+0130 takes two units); measure first.
std::optional<std::wstring> icu_lower(const std::wstring& text) {
  int status = u_zero_error;
  const std::int32_t length =
      u_strToLower(nullptr, 0, text.data(), static_cast<std::int32_t>(text.size()), "", &status);
  if (status != u_buffer_overflow_error && status > u_zero_error) return std::nullopt;
  std::wstring lower(static_cast<std::size_t>(length), L'\0');
  status = u_zero_error;
  u_strToLower(lower.data(), length, text.data(), static_cast<std::int32_t>(text.size()), "", &status);
  if (status > u_zero_error) return std::nullopt;
  return lower;
}

std::optional<std::wstring> system_lower(const std::wstring& text) {
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring lower(static_cast<std::size_t>(length), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()), lower.data(),
                      length, nullptr, nullptr, 0) != length) {
    return std::nullopt;
  }
  return lower;
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  // Most names are ASCII; their lower case needs no tables.
  if (is_ascii(utf8)) return text::ascii_lower(utf8);

  // The replacement of invalid sequences is our own, so that it is the same on both systems.
  const std::string valid = text::utf8_lossy(utf8);
  const std::wstring wide = to_utf16(valid);
  const auto lower = lower_case_is_full() ? icu_lower(wide) : system_lower(wide);
  if (!lower) return valid;
  return to_utf8(*lower);
}

bool lower_case_is_full() { return platform::icu_library().has_value(); }

}  // namespace tavoro::fonts

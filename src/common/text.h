// Small text helpers shared by the subsystems: UTF-8 checks and repair, Unicode white-space
// trimming, hexadecimal. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavoro::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD (the WHATWG /
// Unicode "maximal subpart" rule, as Rust's from_utf8_lossy and Python's errors="replace").
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Removes ASCII white space (blank, tab, CR, LF, VT, FF) from both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace tavoro::text

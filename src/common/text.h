// Small text helpers shared by the subsystems: UTF-8 checks and repair, Unicode white-space
// trimming, ASCII case folding, hexadecimal, escaping for log lines. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavoro::text {

bool is_valid_utf8(std::string_view bytes);

// Appends the code point `c` (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD (the WHATWG /
// Unicode "maximal subpart" rule, as Rust's from_utf8_lossy and Python's errors="replace").
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Removes ASCII white space (blank, tab, CR, LF, VT, FF) from both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// ASCII case folding: A-Z become a-z, every other byte stays (no locale, no Unicode).
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// A single-line field from outside the shell (a host, a URL, a path, a file name) made safe
// for a log line: the backslash, control characters and DEL are escaped (\\, \n, \r, \t,
// \u{1b}), so no field can end the line or forge another one.
std::string escape_for_log(std::string_view field);
// The same between double quotes, with the quote escaped as well: "a\"b".
std::string quote_for_log(std::string_view field);
// A path (its UTF-8 text) for a log line, as the system writes it: a Windows path keeps its
// single backslashes, so the line reads as the path it is. Only control characters and DEL are
// escaped, all in the \u{a} form (a "\n" would read as part of a Windows path), so no path can
// end the line or forge another one.
std::string path_for_log(std::string_view path);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace tavoro::text

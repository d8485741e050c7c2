// Full Unicode lower-casing (the root locale's rules, so the user's language never changes
// which family names are equal). The system's ICU on Linux (unicode_case_linux.cc, whichever
// version is installed) and on Windows (unicode_case_win.cc). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavoro::fonts {

// Lower-cases UTF-8 text with the full mapping (U+0130 becomes "i" + U+0307, a final
// capital sigma becomes U+03C2). Invalid sequences come back as U+FFFD.
std::string lower_case(std::string_view utf8);

// Whether lower_case gives the full mapping on this computer: whether the system's ICU is
// usable (on Linux a libicuuc.so.N, on Windows icu.dll, Windows 10 version 1903 and later).
// Without it the system's own simple lower-casing is used (Linux: the C library's in C.UTF-8;
// Windows: LCMapStringEx, invariant locale), which has neither the special nor the contextual
// rules and whose tables may lack newer letters (wine's has no lower case for U+1E9E).
bool lower_case_is_full();

}  // namespace tavoro::fonts

// Full Unicode lower-casing (the root locale's rules, so the user's language never changes
// which family names are equal). Pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavoro::fonts {

// Lower-cases UTF-8 text with the full mapping (U+0130 becomes "i" + U+0307, a final
// capital sigma becomes U+03C2). Invalid sequences come back as U+FFFD.
std::string lower_case(std::string_view utf8);

}  // namespace tavoro::fonts

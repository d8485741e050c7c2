// The reveal rules: text checks per path style, and the folder check on this system.
#include "platform/reveal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace tavoro::platform {
namespace {

// Posix paths split only at '/', Windows paths at either slash.
bool separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (and the superscript digits Windows also reserves):
// Windows opens the device whatever the folder and extension ("C:\x\nul.txt").
bool device_name(std::string_view component) {
  // Only the part before the first dot counts, with trailing spaces dropped: "lpt9 .pdf" gives
  // "LPT9", while "nullable.txt" gives "NULLABLE" and passes.
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  // The numbered names are COM or LPT followed by exactly one digit or by one of the listed
  // two-byte sequences.
  if (stem.size() < 4 || (!stem.starts_with("COM") && !stem.starts_with("LPT"))) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

Status check_windows(std::string_view path) {
  if (path.find('"') != std::string_view::npos) return fail("the path must not hold a quote");
  // Two leading separators in any mix, such as "\/host", start a share or device path.
  if (path.size() >= 2 && separator(path[0], PathStyle::windows) && separator(path[1], PathStyle::windows)) {
    return fail("network and device paths are not shown");
  }
  if (path.size() < 3 || !letter(path[0]) || path[1] != ':' || !separator(path[2], PathStyle::windows)) {
    return fail("the path must be absolute");
  }
  // The search starts at index 2 because index 1 holds the drive colon; any later colon is
  // refused.
  if (path.find(':', 2) != std::string_view::npos) return fail("the path must not name a stream");
  // Every component after the drive is tested; because start may equal the size, a trailing
  // separator yields one empty component, which never matches a device name.
  std::size_t start = 3;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !separator(path[end], PathStyle::windows)) ++end;
    if (device_name(path.substr(start, end - start))) return fail("network and device paths are not shown");
    start = end + 1;
  }
  return {};
}

}  // namespace

Status check_reveal_path(std::string_view path, PathStyle style) {
  // Control characters are refused first for either style, so a tab in a Windows path reports this
  // error and not a later one.
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("the path must not hold control characters");
  }
  if (style == PathStyle::windows) {
    if (auto checked = check_windows(path); !checked) return checked;
  } else if (path.empty() || path.front() != '/') {
    return fail("the path must be absolute");
  }
  // A root alone is a folder without a folder around it.
  const auto named = std::find_if(path.begin() + (style == PathStyle::windows ? 3 : 0), path.end(),
                                  [style](char c) { return !separator(c, style); });
  // Only separators after the root, as in "/", "//" or "C:\", leave no item to reveal.
  if (named == path.end()) return fail("the path names no item");
  return {};
}

Result<std::string> folder_to_reveal(std::string_view path) {
  // The bytes are handed over as UTF-8, so names such as "Zoë" keep their characters on every
  // system.
  std::filesystem::path item(std::u8string(path.begin(), path.end()));
  // "/a/b/" names b, as "/a/b" does.
  if (!item.has_filename()) item = item.parent_path();
  const std::filesystem::path folder = item.parent_path();
  const std::u8string text = folder.u8string();
  std::string shown(text.begin(), text.end());
  std::error_code error;
  // The error_code overload does not throw: a missing folder, or a file in its place, gives false.
  if (!std::filesystem::is_directory(folder, error)) return fail(shown + " is not a folder");
  return shown;
}

}  // namespace tavoro::platform

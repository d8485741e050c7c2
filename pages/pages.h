// The shell's own pages (start, offline, error, restarting), compiled into the program. Any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tavoro::pages {

struct Page {
  std::string_view path;  // "/index.html"
  std::string_view mime_type;
  std::span<const unsigned char> bytes;
};

// The page at this path of the local page origin; nothing for any other path.
std::optional<Page> find(std::string_view path);

}  // namespace tavoro::pages

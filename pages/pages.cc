// Looks the compiled-in pages up by path.
#include "pages/pages.h"

#include "pages/embedded_file.h"

namespace tavoro::pages {

std::span<const EmbeddedFile> embedded_pages();

std::optional<Page> find(std::string_view path) {
  for (const auto& file : embedded_pages()) {
    if (file.key == path) return Page{file.key, "text/html; charset=utf-8", file.bytes};
  }
  return std::nullopt;
}

}  // namespace tavoro::pages

// The one rule for the shell's own pages' addresses, and what their origin answers.
#include "window/local_pages.h"

#include "common/text.h"
#include "common/url.h"
#include "pages/pages.h"

namespace tavoro::window {

// Both a scheme and an authority must come out of the split, so "tavoro:index.html" and
// "about:blank" fail here before any comparison.
std::optional<std::string> local_page_path(std::string_view url) {
  const url::Reference parts = url::split(url);
  if (!parts.scheme || !parts.authority) return std::nullopt;
  const std::string scheme = text::ascii_lower(*parts.scheme);
  if (scheme != page_scheme && scheme != "http" && scheme != "https") return std::nullopt;
  // Exactly the host: "user@" or ":port" name some other server.
  if (text::ascii_lower(*parts.authority) != page_host) return std::nullopt;
  return parts.path;
}

LocalPageAnswer answer_local_page(std::string_view url) {
  const std::optional<std::string> path = local_page_path(url);
  // The body views the found page's own bytes rather than a copy.
  if (const std::optional<pages::Page> page = path ? pages::find(*path) : std::nullopt) {
    return {.status = 200, .reason = "OK", .content_type = page->mime_type, .body = page->bytes};
  }
  // Static, so the 404 body's span still points at live bytes after the function returns.
  static constexpr std::string_view not_found = "Not Found";
  return {.status = 404,
          .reason = not_found,
          .content_type = "text/plain; charset=utf-8",
          .body = {reinterpret_cast<const unsigned char*>(not_found.data()), not_found.size()}};
}

std::string loadable_url(std::string_view url) {
  url::Reference parts = url::split(url);
  // The order of the || matters: *parts.scheme is read only once is_local_page has proven a scheme
  // exists, and page-scheme addresses come back as given, case included.
  if (!is_local_page(url) || text::ascii_lower(*parts.scheme) == page_scheme) return std::string(url);
  parts.scheme = std::string(page_scheme);
  parts.authority = std::string(page_host);
  return url::join(parts);
}

}  // namespace tavoro::window

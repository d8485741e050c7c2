// Where the shell's own pages live (the page scheme, the local page host, the bridge scheme the
// page bridge calls through), the one rule that tells whether an address is one of them, and
// what the local page origin answers for an address. Constants and pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavoro::window {

// The compiled-in pages are served as tavoro://pages.invalid/<page>. The ".invalid" top-level
// name is reserved (RFC 2606), so the same host can never be reached over the network, and
// http://localhost stays a foreign origin.
inline constexpr std::string_view page_scheme = "tavoro";
inline constexpr std::string_view page_host = "pages.invalid";
inline constexpr std::string_view local_page_origin = "tavoro://pages.invalid";
inline constexpr std::string_view start_page_url = "tavoro://pages.invalid/index.html";

// The start page in the http form of the local page origin, the core's fallback page address.
// Every backend loads an http or https address of the local pages from the page scheme
// (loadable_url).
inline constexpr std::string_view start_page_http_url = "http://pages.invalid/index.html";

// Page-bridge calls are POSTs to bridge_scheme://call/<command>; the engine stamps them with
// the calling frame's Origin.
inline constexpr std::string_view bridge_scheme = "tavoro-bridge";

// The path of the shell's own page at `url`, or nothing when the address is not one of them.
// One of them is the page scheme, http or https (in any case) with exactly the local page host:
// a port or a user name names some other server. The page servers answer this path (or 404),
// the navigation guard lets it load, and recovery knows it as the shell's page.
std::optional<std::string> local_page_path(std::string_view url);
inline bool is_local_page(std::string_view url) { return local_page_path(url).has_value(); }

// What the local page origin answers for an address, whichever engine asks: the compiled-in page
// with its type, or 404 with a short text for any other path and any address that is not one of
// the shell's own pages. The bytes are the program's own constants.
struct LocalPageAnswer {
  int status = 404;
  std::string_view reason;  // "OK", "Not Found"
  std::string_view content_type;
  std::span<const unsigned char> body;
};
LocalPageAnswer answer_local_page(std::string_view url);

// The address the web view loads for `url`: the http and https forms of a local page become the
// same address under the page scheme, because the local pages are served only from there.
// Anything else is unchanged.
std::string loadable_url(std::string_view url);

}  // namespace tavoro::window

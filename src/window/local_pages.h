// Where the shell's own pages live: the page scheme, the local page host and the bridge
// scheme the page bridge calls through. Constants; any thread.
#pragma once

#include <string_view>

namespace tavoro::window {

// The compiled-in pages are served as tavoro://pages.invalid/<page>. The ".invalid" top-level
// name is reserved (RFC 2606), so the same host can never be reached over the network, and
// http://localhost stays a foreign origin.
inline constexpr std::string_view page_scheme = "tavoro";
inline constexpr std::string_view page_host = "pages.invalid";
inline constexpr std::string_view local_page_origin = "tavoro://pages.invalid";
inline constexpr std::string_view start_page_url = "tavoro://pages.invalid/index.html";

// The start page in the http form of the local page origin. The GTK shell loads any http or
// https address on the local page host from the page scheme instead.
inline constexpr std::string_view start_page_http_url = "http://pages.invalid/index.html";

// Page-bridge calls are POSTs to bridge_scheme://call/<command>; the engine stamps them with
// the calling frame's Origin.
inline constexpr std::string_view bridge_scheme = "tavoro-bridge";

}  // namespace tavoro::window

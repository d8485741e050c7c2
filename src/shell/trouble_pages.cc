/*
 * Builds references to the shell's error, offline and restarting pages and navigates the main
 * window to them. Each public function writes its page's query string, percent-encoding free text
 * byte by byte, and passes it to show_page. show_page resolves the reference against the page
 * origin, logs the address if asked, and navigates. A failure to build or show a page is logged
 * and not returned.
 */
#include "shell/trouble_pages.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/url.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;

// Whether the page's address is logged before it is shown.
enum class Announce { no, yes };

// Resolves the page's reference against the start address and shows it; a failure is logged
// under the page's name.
void show_page(window::Window* window, std::string_view page_origin, std::string_view page,
               std::string_view reference, Announce announce) {
  const auto page_url = url::resolve(page_origin, reference);
  if (!page_url) {
    log::error(target, "could not build the {} page URL: {}", page, page_url.error().text);
    return;
  }
  if (announce == Announce::yes) log::info(target, "showing the {} page at {}", page, *page_url);
  // A missing window is treated as a failed navigation and logged, instead of being dereferenced.
  const Status shown = window != nullptr ? window->navigate(*page_url) : Status(fail("there is no main window"));
  if (!shown) log::error(target, "could not show the {} page: {}", page, shown.error().text);
}

}  // namespace

// Every byte is encoded, letters and digits included, so any text is safe as a query value. Each
// byte becomes three characters, such as "A" turning into "%41", which is why three times the size
// is reserved.
std::string encode_every_byte(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

// This rounds up, so 1500 ms gives 2, 1 ms gives 1 and 0 gives 0. A nonzero pause is never shown
// as 0 s.
long long whole_seconds(std::chrono::milliseconds pause) {
  return std::chrono::ceil<std::chrono::seconds>(pause).count();
}

void show_error_page(window::Window* window, std::string_view page_origin, std::string_view why,
                     std::string_view detail) {
  log::error(target, "start failed: {} | {}", why, detail);
  show_page(window, page_origin, "error",
            "error.html?why=" + encode_every_byte(why) + "&detail=" + encode_every_byte(detail), Announce::yes);
}

void show_offline_page(window::Window* window, std::string_view page_origin, std::string_view host,
                       std::uint16_t port, std::string_view detail) {
  show_page(window, page_origin, "offline",
            "offline.html?host=" + encode_every_byte(host) + "&port=" + std::to_string(port) +
                "&detail=" + encode_every_byte(detail),
            Announce::no);
}

// For example, 2 failed attempts and 4000 ms give "restarting.html?attempt=2&wait=4". Both values
// are integers, so they need no encoding.
std::string restarting_page_reference(int failed_attempts, std::chrono::milliseconds pause) {
  return fmt::format("restarting.html?attempt={}&wait={}", failed_attempts, whole_seconds(pause));
}

void show_restarting_page(window::Window* window, std::string_view page_origin, int failed_attempts,
                          std::chrono::milliseconds pause) {
  show_page(window, page_origin, "restarting", restarting_page_reference(failed_attempts, pause), Announce::no);
}

}  // namespace tavoro::shell

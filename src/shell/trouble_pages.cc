#include "shell/trouble_pages.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/url.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;

Status navigate(window::Window* window, std::string_view url) {
  if (window == nullptr) return fail("there is no main window");
  return window->navigate(url);
}

long long whole_seconds(std::chrono::milliseconds pause) {
  return std::chrono::ceil<std::chrono::seconds>(pause).count();
}

}  // namespace

std::string encode_every_byte(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

void show_error_page(window::Window* window, std::string_view page_origin, std::string_view why,
                     std::string_view detail) {
  log::error(target, "start failed: {} | {}", why, detail);
  const std::string reference = "error.html?why=" + encode_every_byte(why) + "&detail=" + encode_every_byte(detail);
  const auto page_url = url::resolve(page_origin, reference);
  if (!page_url) {
    log::error(target, "could not build the error page URL: {}", page_url.error().text);
    return;
  }
  log::info(target, "showing the error page at {}", *page_url);
  if (auto shown = navigate(window, *page_url); !shown) {
    log::error(target, "could not show the error page: {}", shown.error().text);
  }
}

void show_offline_page(window::Window* window, std::string_view page_origin, std::string_view host, std::uint16_t port,
                       std::string_view detail) {
  const std::string reference = "offline.html?host=" + encode_every_byte(host) + "&port=" + std::to_string(port) +
                                "&detail=" + encode_every_byte(detail);
  const auto page_url = url::resolve(page_origin, reference);
  if (!page_url) {
    log::error(target, "could not build the offline page URL: {}", page_url.error().text);
    return;
  }
  if (auto shown = navigate(window, *page_url); !shown) {
    log::error(target, "could not show the offline page: {}", shown.error().text);
  }
}

std::string restarting_page_reference(int failed_attempts, std::chrono::milliseconds pause) {
  return fmt::format("restarting.html?attempt={}&wait={}", failed_attempts, whole_seconds(pause));
}

void show_restarting_page(window::Window* window, std::string_view page_origin, int failed_attempts,
                          std::chrono::milliseconds pause) {
  const auto url = url::resolve(page_origin, restarting_page_reference(failed_attempts, pause));
  if (!url) {
    log::error(target, "could not build the restarting page URL: {}", url.error().text);
    return;
  }
  if (auto shown = navigate(window, *url); !shown) {
    log::error(target, "could not show the restarting page: {}", shown.error().text);
  }
}

}  // namespace tavoro::shell

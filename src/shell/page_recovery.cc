/*
 * Recovers the main window's page when it is lost. register_page_recovery installs two shell hooks
 * that share one TillSession, and the web process hook also keeps one WebProcessDeaths counter
 * across its calls. A failed load of a till server page marks the till page lost and posts the
 * restarting page. An ended web process reloads the page, unless it has died too often, in which
 * case the error page is shown instead.
 */
#include "shell/page_recovery.h"

#include <fmt/format.h>

#include "common/log.h"
#include "shell/trouble_pages.h"
#include "till_server/readiness.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;

}  // namespace

// Records this death first, then drops deaths at least one window old, so the count includes this
// one. Example with a limit of 3 and a 60 s window: deaths at 0, 10, 20 and 30 s leave four,
// giving true. A death at 70 s drops those at 0 and 10 s (70 and 60 s old), leaving three, giving
// false.
bool WebProcessDeaths::too_many(std::chrono::steady_clock::time_point now) {
  m_deaths.push_back(now);
  while (!m_deaths.empty() && now - m_deaths.front() >= m_window) m_deaths.pop_front();
  return static_cast<int>(m_deaths.size()) > m_limit;
}

bool handle_load_failure(TillSession& session, window::Window& window, std::string_view url, std::string_view error) {
  // Addresses that are not on the till port are left to the engine by returning false.
  if (!till_server::is_till_server_url(url, session.environment().till_port())) return false;
  // Only the path: a launch address carries the secret in its query.
  const std::string_view shown = url.substr(0, url.find_first_of("?#"));
  log::warn(target, "the till page could not be loaded from {}: {}; showing the restarting page", shown, error);
  session.till_page_lost = true;
  // Not from inside the engine's signal: the navigation is posted.
  session.state().shell.post([&window, page_origin = session.page_origin()] {
    show_restarting_page(&window, page_origin, 0, std::chrono::milliseconds(0));
  });
  return true;
}

void handle_web_process_end(TillSession& session, WebProcessDeaths& deaths, window::Window& window,
                            std::string_view reason, std::chrono::steady_clock::time_point now) {
  // The death is counted before anything else. When there are too many, the error page replaces
  // the reload.
  if (deaths.too_many(now)) {
    show_error_page(&window, session.page_origin(), "The till page could not be shown.",
                    fmt::format("the web view's page process ended too often; the last time {}", reason));
    return;
  }
  log::warn(target, "the web view's page process ended: {}; loading the page again", reason);
  // The till page through the launch address, so the till session is set up again.
  const Status loaded = session.state().till_up
                            ? session.open_till_page(window)
                            : window.navigate(window.current_url().value_or(session.page_origin()));
  if (!loaded) {
    log::error(target, "could not load the page again: {}", loaded.error().text);
  }
}

void register_page_recovery(std::shared_ptr<TillSession> session) {
  window::WindowShell& shell = session->state().shell;
  // Each hook copies the shared pointer, so the session lives as long as the shell keeps the
  // hooks.
  shell.set_load_failure_handler([session](window::Window& window, std::string_view url, std::string_view error) {
    return handle_load_failure(*session, window, url, error);
  });
  auto deaths = std::make_shared<WebProcessDeaths>();
  shell.set_web_process_handler([session, deaths](window::Window& window, std::string_view reason) {
    handle_web_process_end(*session, *deaths, window, reason);
  });
}

}  // namespace tavoro::shell

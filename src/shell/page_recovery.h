// What the main window does when its page is lost: a till page that failed to load shows the
// restarting page (the till watch brings the till back), and a crashed web process loads its
// page again (the till page through the launch address). Hooks run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "shell/shell_state.h"
#include "shell/till_session.h"
#include "window/window_shell.h"

namespace tavoro::shell {

// Web process deaths within a sliding window of time; not thread-safe (main thread only).
class WebProcessDeaths {
 public:
  WebProcessDeaths(int limit = config::recovery.web_process_deaths_limit,
                   std::chrono::milliseconds window = config::recovery.web_process_deaths_window)
      : m_limit(limit), m_window(window) {}

  // Counts a death; true when more than the limit happened within the window, this one
  // included.
  bool too_many(std::chrono::steady_clock::time_point now);

 private:
  int m_limit;
  std::chrono::milliseconds m_window;
  std::deque<std::chrono::steady_clock::time_point> m_deaths;
};

// A failed main-frame load: for a till server page, shows the restarting page and marks the
// till page lost for the till watch; true then. Other pages are left to the engine.
bool handle_load_failure(TillSession& session, window::Window& window, std::string_view url, std::string_view error);

// A web process that ended: loads the page again, or shows the error page when it died too
// often.
void handle_web_process_end(TillSession& session, WebProcessDeaths& deaths, window::Window& window,
                            std::string_view reason,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Start-up: installs the two hooks above with the window shell.
void register_page_recovery(std::shared_ptr<TillSession> session);

}  // namespace tavoro::shell

// The till watch.
#include "shell/till_watch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "common/url.h"
#include "shell/main_window.h"
#include "till_server/backend.h"
#include "till_server/companion_jobs.h"
#include "till_server/readiness.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;
using Clock = std::chrono::steady_clock;

long long whole_seconds(std::chrono::milliseconds pause) {
  return std::chrono::ceil<std::chrono::seconds>(pause).count();
}

void reopen_till_page(window::Window* window, const till_server::Environment& environment) {
  log::info(target, "the till server answers; opening the till page again");
  // Through the launch address, so the till session is set up again (never logged).
  const std::string address =
      fmt::format("http://127.0.0.1:{}/launch/?s={}", environment.till_port(), environment.launch_secret());
  if (window == nullptr) {
    log::error(target, "could not open the till page again: there is no main window");
  } else if (const Status opened = window->navigate(address); !opened) {
    log::error(target, "could not open the till page again: {}", opened.error().text);
  }
}

}  // namespace

std::chrono::milliseconds restart_pause(int attempts, const PauseSchedule& schedule) {
  if (attempts <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds pause = schedule.first;
  for (int doubled = 1; doubled < attempts && pause < schedule.cap; ++doubled) pause *= 2;
  return std::min(pause, schedule.cap);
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
  if (window == nullptr) {
    log::error(target, "could not show the restarting page: there is no main window");
  } else if (const Status shown = window->navigate(*url); !shown) {
    log::error(target, "could not show the restarting page: {}", shown.error().text);
  }
}

void run_till_watch(std::stop_token stop, ShellState& state, std::shared_ptr<till_server::Environment> environment,
                    std::string page_origin, const WatchSettings& settings) {
  std::mutex sleep_mutex;
  std::condition_variable_any wake;
  const auto sleep = [&](std::chrono::milliseconds duration) {
    std::unique_lock lock(sleep_mutex);
    return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
  };

  LaunchSettings automatic = settings.launch;
  automatic.reuse_unchanged_snapshot = true;

  int attempts = 0;                     // automatic relaunches since the till last stayed up
  bool up_seen = false;                 // the till was seen up since the last fault
  Clock::time_point up_since;
  int watched_server = -1;              // the server the health failures count against
  int health_failures = 0;
  Clock::time_point next_probe;
  bool recovering = false;
  bool attempt_failed = false;          // an automatic attempt of this recovery failed (its page is shown)
  Clock::time_point next_attempt;

  while (sleep(settings.server_check_interval)) {
    const auto backend = state.backend.load();
    if (!backend) continue;
    window::Window* window = state.shell.window(main_window_label);

    if (recovering) {
      // A manual retry or the till server's own restart request may have brought it back.
      if (state.till_up) {
        recovering = false;
        continue;
      }
      if (Clock::now() < next_attempt) continue;
      const int failed_before = attempts;
      const bool covers_failed_attempt = attempt_failed;
      ++attempts;
      // Checked and shown under the launch mutex, so the restarting page appears only when
      // this attempt really begins.
      const auto still_needed = [&] {
        if (state.till_up) return false;
        if (covers_failed_attempt) show_restarting_page(window, page_origin, failed_before, std::chrono::milliseconds(0));
        return true;
      };
      if (relaunch_if(state, window, page_origin, *environment, automatic, still_needed)) {
        recovering = false;
        continue;
      }
      // The page the failed attempt showed stays through the pause: it may offer the way out
      // (the offline page's own database), and a manual retry is never delayed.
      const auto pause = restart_pause(attempts, settings.pauses);
      log::warn(target, "automatic restart {} did not bring the till back; the next one in {} s", attempts,
                whole_seconds(pause));
      attempt_failed = true;
      next_attempt = Clock::now() + pause;
      continue;
    }

    if (!state.till_up) {
      up_seen = false;
      continue;
    }
    const auto now = Clock::now();
    const auto server = backend->server_id();
    if (!up_seen) {
      up_seen = true;
      up_since = now;
    }
    if (server.value_or(-1) != watched_server) {
      watched_server = server.value_or(-1);
      health_failures = 0;
      next_probe = now + settings.health_probe_interval;
    }
    if (now - up_since >= settings.steady_after) attempts = 0;

    std::optional<std::string> fault;
    if (const auto ended = backend->ended_server()) {
      fault = fmt::format("the till server ended by itself ({}); restarting it",
                          till_server::exit_status_text(ended->status));
    } else if (const bool regular = now >= next_probe; regular || state.till_page_lost) {
      // A till page that failed to load is opened again as soon as the server answers; only
      // the regular probes count towards a hang.
      if (till_server::probe_health(environment->till_port(), environment->launch_secret(),
                                    settings.health_probe_limit)) {
        health_failures = 0;
        if (state.till_page_lost.exchange(false)) reopen_till_page(window, *environment);
      } else if (regular && ++health_failures >= settings.health_failures_before_hang) {
        fault = fmt::format("the till server did not answer {} health checks in a row; ending it and restarting it",
                            health_failures);
      }
      if (regular) next_probe = Clock::now() + settings.health_probe_interval;
    }
    if (!fault) continue;

    {
      // A relaunch of another thread that replaced the server meanwhile wins.
      std::lock_guard serial(state.launch_mutex);
      if (!state.till_up || backend->server_id() != server) continue;
      log::warn(target, "{}", *fault);
      // Ends the whole process group, a stopped process too, and reaps it.
      stop_server(state);
      state.till_page_lost = false;
    }
    recovering = true;
    attempt_failed = false;
    up_seen = false;
    watched_server = -1;
    const auto pause = restart_pause(attempts, settings.pauses);
    show_restarting_page(window, page_origin, attempts, pause);
    next_attempt = Clock::now() + pause;
  }
}

}  // namespace tavoro::shell

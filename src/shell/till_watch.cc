#include "shell/till_watch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "shell/launch.h"
#include "shell/trouble_pages.h"
#include "till_server/backend.h"
#include "till_server/companion_jobs.h"
#include "till_server/readiness.h"
#include "till_server/server_process.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;
using namespace watch_action;

}  // namespace

std::chrono::milliseconds relaunch_pause(int attempts, const PauseSchedule& schedule) {
  if (attempts <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds pause = schedule.first;
  for (int doubled = 1; doubled < attempts && pause < schedule.cap; ++doubled) pause *= 2;
  return std::min(pause, schedule.cap);
}

WatchAction WatchPolicy::step(const WatchEvent& event) {
  return std::visit([this](const auto& seen) { return on(seen); }, event);
}

WatchAction WatchPolicy::on(const watch_event::Tick& tick) {
  m_server = tick.server;
  m_till_page_lost = tick.till_page_lost;
  if (m_recovering) {
    // A manual retry or the till server's own restart request may have brought it back.
    if (tick.till_up) {
      m_recovering = false;
      return Idle{};
    }
    if (tick.now < m_next_attempt) return Idle{};
    const Relaunch relaunch{.failed_before = m_attempts, .show_restarting_page = m_attempt_failed};
    ++m_attempts;
    return relaunch;
  }

  if (!tick.till_up) {
    m_up_seen = false;
    return Idle{};
  }
  if (!m_up_seen) {
    m_up_seen = true;
    m_up_since = tick.now;
  }
  if (tick.server.value_or(-1) != m_watched_server) {
    m_watched_server = tick.server.value_or(-1);
    m_health_failures = 0;
    m_next_probe = tick.now + m_settings.health_probe_interval;
  }
  if (tick.now - m_up_since >= m_settings.steady_after) m_attempts = 0;

  if (tick.ended_status) {
    return EndFaultyServer{tick.server,
                           fmt::format("the till server ended by itself ({}); restarting it", *tick.ended_status)};
  }
  // A till page that failed to load is opened again as soon as the server answers; only the
  // regular probes count towards a hang.
  const bool regular = tick.now >= m_next_probe;
  if (regular || tick.till_page_lost) return ProbeHealth{regular};
  return Idle{};
}

WatchAction WatchPolicy::on(const watch_event::HealthAnswer& answer) {
  WatchAction next = Idle{};
  if (answer.answered) {
    m_health_failures = 0;
    if (m_till_page_lost) next = ReopenTillPage{};
  } else if (answer.regular && ++m_health_failures >= m_settings.health_failures_before_hang) {
    next = EndFaultyServer{
        m_server, fmt::format("the till server did not answer {} health checks in a row; ending it and restarting it",
                              m_health_failures)};
  }
  if (answer.regular) m_next_probe = answer.now + m_settings.health_probe_interval;
  return next;
}

WatchAction WatchPolicy::on(const watch_event::FaultyServerEnded& ended) {
  m_recovering = true;
  m_attempt_failed = false;
  m_up_seen = false;
  m_watched_server = -1;
  const auto pause = relaunch_pause(m_attempts, m_settings.pauses);
  m_next_attempt = ended.now + pause;
  return ShowRestarting{.failed_attempts = m_attempts, .pause = pause, .keep_server_log = m_attempts == 0};
}

WatchAction WatchPolicy::on(const watch_event::RelaunchOutcome& outcome) {
  if (outcome.up) {
    m_recovering = false;
    return Idle{};
  }
  const auto pause = relaunch_pause(m_attempts, m_settings.pauses);
  m_attempt_failed = true;
  m_next_attempt = outcome.now + pause;
  return ReportFailedAttempt{.attempts = m_attempts, .pause = pause};
}

namespace {

// Carries the policy's actions out against the real session; answers each with what it
// learned, if the policy must hear of it.
class ActionPerformer {
 public:
  ActionPerformer(TillSession& session, till_server::Backend& backend, const WatchSettings& settings)
      : m_session(session), m_state(session.state()), m_backend(backend), m_settings(settings) {}

  std::optional<WatchEvent> operator()(const Idle&) { return std::nullopt; }

  std::optional<WatchEvent> operator()(const ProbeHealth& probe) {
    const auto& environment = m_session.environment();
    // Only the server in the slot may hold the till port: without one there is nobody to ask.
    const auto server = m_backend.server_id();
    const bool answered = server && till_server::probe_health(environment.till_port(), environment.launch_secret(),
                                                              *server, m_settings.health_probe_limit);
    return watch_event::HealthAnswer{.now = WatchClock::now(), .answered = answered, .regular = probe.regular};
  }

  std::optional<WatchEvent> operator()(const ReopenTillPage&) {
    if (!m_session.till_page_lost.exchange(false)) return std::nullopt;
    log::info(target, "the till server answers; opening the till page again");
    if (const Status opened = m_session.open_till_page(); !opened) {
      log::error(target, "could not open the till page again: {}", opened.error().text);
    }
    return std::nullopt;
  }

  std::optional<WatchEvent> operator()(const EndFaultyServer& fault) {
    // A relaunch of another thread that replaced the server meanwhile wins.
    std::lock_guard serial(m_session.launch_mutex);
    if (!m_state.till_up || m_backend.server_id() != fault.server) return std::nullopt;
    log::warn(target, "{}", fault.warning);
    // Ends the whole process group, a stopped process too, and reaps it.
    m_session.stop_server();
    m_session.till_page_lost = false;
    return watch_event::FaultyServerEnded{WatchClock::now()};
  }

  std::optional<WatchEvent> operator()(const ShowRestarting& restarting) {
    if (restarting.keep_server_log) keep_server_log();
    m_session.show_restarting_page(restarting.failed_attempts, restarting.pause);
    return std::nullopt;
  }

  std::optional<WatchEvent> operator()(const Relaunch& relaunch) {
    // Checked and shown under the launch mutex, so the restarting page appears only when this
    // attempt really begins.
    const auto still_needed = [&] {
      if (m_state.till_up) return false;
      if (relaunch.show_restarting_page) {
        m_session.show_restarting_page(relaunch.failed_before, std::chrono::milliseconds(0));
      }
      return true;
    };
    const bool up = relaunch_if(m_session, RelaunchBy::till_watch, still_needed);
    return watch_event::RelaunchOutcome{.now = WatchClock::now(), .up = up};
  }

  std::optional<WatchEvent> operator()(const ReportFailedAttempt& failed) {
    log::warn(target, "automatic restart {} did not bring the till back; the next one in {} s", failed.attempts,
              whole_seconds(failed.pause));
    return std::nullopt;
  }

 private:
  // The relaunches that follow rotate daphne.log away; the fault that began them stays readable.
  void keep_server_log() {
    const auto kept = till_server::keep_server_log_of_fault(m_session.environment().layout().logs);
    if (kept) {
      log::info(target, "the till server's log of this fault is kept as {}", text::path_for_log(kept->string()));
    } else {
      log::warn(target, "could not keep the till server's log of this fault: {}", kept.error().text);
    }
  }

  TillSession& m_session;
  ShellState& m_state;
  till_server::Backend& m_backend;
  const WatchSettings& m_settings;
};

}  // namespace

void run_till_watch(std::stop_token stop, TillSession& session, const WatchSettings& settings) {
  std::mutex sleep_mutex;
  std::condition_variable_any wake;
  const auto sleep = [&](std::chrono::milliseconds duration) {
    std::unique_lock lock(sleep_mutex);
    return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
  };

  ShellState& state = session.state();
  WatchPolicy policy(settings);
  while (sleep(settings.server_check_interval)) {
    const auto backend = state.backend.load();
    if (!backend) continue;
    watch_event::Tick tick{.now = WatchClock::now(),
                           .till_up = state.till_up,
                           .server = backend->server_id(),
                           .ended_status = std::nullopt,
                           .till_page_lost = session.till_page_lost};
    // Only an up till's server can have ended by itself; the policy looks no further otherwise.
    if (const auto ended = tick.till_up ? backend->ended_server() : std::nullopt) {
      tick.ended_status = till_server::exit_status_text(ended->status);
    }
    ActionPerformer perform(session, *backend, settings);
    std::optional<WatchEvent> event = tick;
    while (event) event = std::visit(perform, policy.step(*event));
  }
}

}  // namespace tavoro::shell

// The till watch: keeps the till running after it was up. It notices a till server that
// ended by itself or stopped answering its health address, shows the restarting page and
// relaunches through the normal relaunch path, pausing between automatic attempts that fail.
// The decisions are a pure step (WatchPolicy: what the watch saw, and when, in; what to do
// out); run_till_watch is the thread that feeds it and carries its actions out.
// WatchPolicy and relaunch_pause are pure and may be used anywhere; run_till_watch runs on its
// own thread.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "config/app_config.h"
#include "shell/till_session.h"

namespace tavoro::shell {

struct PauseSchedule {
  std::chrono::milliseconds first = config::recovery.first_relaunch_pause;
  std::chrono::milliseconds cap = config::recovery.relaunch_pause_cap;
};

// The pause before the next automatic relaunch, when `attempts` automatic relaunches were
// already made since the till last stayed up long enough: none before the first, then
// first, 2 x first, 4 x first ... never more than cap.
std::chrono::milliseconds relaunch_pause(int attempts, const PauseSchedule& schedule = {});

struct WatchSettings {
  std::chrono::milliseconds server_check_interval = config::recovery.server_check_interval;
  std::chrono::milliseconds health_probe_interval = config::recovery.health_probe_interval;
  std::chrono::milliseconds health_probe_limit{2000};
  int health_failures_before_hang = config::recovery.health_failures_before_hang;
  PauseSchedule pauses{};
  // Up this long without a fault: the next fault starts the pauses over.
  std::chrono::milliseconds steady_after = config::recovery.steady_after;
};

using WatchClock = std::chrono::steady_clock;

// What the watch learns. A tick is what it saw in the shared state; the others are the
// outcomes of actions it asked for.
namespace watch_event {
struct Tick {
  WatchClock::time_point now;
  bool till_up = false;
  std::optional<int> server;                // the server in the slot
  std::optional<std::string> ended_status;  // how that server ended, when it ended by itself
  bool till_page_lost = false;
};
struct HealthAnswer {
  WatchClock::time_point now;
  bool answered = false;
  bool regular = false;  // the probe of the interval, not one for a lost till page
};
// The watch ended the faulty server (it was still the one in the slot, and the till up).
struct FaultyServerEnded {
  WatchClock::time_point now;
};
struct RelaunchOutcome {
  WatchClock::time_point now;
  bool up = false;
};
}  // namespace watch_event
using WatchEvent = std::variant<watch_event::Tick, watch_event::HealthAnswer, watch_event::FaultyServerEnded,
                                watch_event::RelaunchOutcome>;

// What the watch does next.
namespace watch_action {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct ProbeHealth {
  bool regular = false;
  bool operator==(const ProbeHealth&) const = default;
};
// The till server answers again after a till page failed to load: open the till page.
struct ReopenTillPage {
  bool operator==(const ReopenTillPage&) const = default;
};
// Log the warning and end the server, unless a relaunch of another thread replaced it meanwhile.
struct EndFaultyServer {
  std::optional<int> server;
  std::string warning;
  bool operator==(const EndFaultyServer&) const = default;
};
// After ending a faulty server: the restarting page; the fault that begins a series of
// automatic relaunches also has its server log kept.
struct ShowRestarting {
  int failed_attempts = 0;
  std::chrono::milliseconds pause{0};
  bool keep_server_log = false;
  bool operator==(const ShowRestarting&) const = default;
};
// An automatic relaunch; when it follows a failed attempt, the restarting page is shown as it
// really begins.
struct Relaunch {
  int failed_before = 0;
  bool show_restarting_page = false;
  bool operator==(const Relaunch&) const = default;
};
// An automatic relaunch failed: log it; the failed attempt's own page stays through the pause.
struct ReportFailedAttempt {
  int attempts = 0;
  std::chrono::milliseconds pause{0};
  bool operator==(const ReportFailedAttempt&) const = default;
};
}  // namespace watch_action
using WatchAction = std::variant<watch_action::Idle, watch_action::ProbeHealth, watch_action::ReopenTillPage,
                                 watch_action::EndFaultyServer, watch_action::ShowRestarting, watch_action::Relaunch,
                                 watch_action::ReportFailedAttempt>;

// The watch's decisions. Not thread-safe: one thread feeds it.
class WatchPolicy {
 public:
  explicit WatchPolicy(WatchSettings settings = {}) : m_settings(settings) {}

  WatchAction step(const WatchEvent& event);

 private:
  WatchAction on(const watch_event::Tick& tick);
  WatchAction on(const watch_event::HealthAnswer& answer);
  WatchAction on(const watch_event::FaultyServerEnded& ended);
  WatchAction on(const watch_event::RelaunchOutcome& outcome);

  WatchSettings m_settings;
  int m_attempts = 0;      // automatic relaunches since the till last stayed up
  bool m_up_seen = false;  // the till was seen up since the last fault
  WatchClock::time_point m_up_since;
  std::optional<int> m_server;  // the server of the last tick
  int m_watched_server = -1;    // the server the health failures count against
  int m_health_failures = 0;
  WatchClock::time_point m_next_probe;
  bool m_till_page_lost = false;
  bool m_recovering = false;
  bool m_attempt_failed = false;  // an automatic attempt of this recovery failed (its page is shown)
  WatchClock::time_point m_next_attempt;
};

// Watches until `stop` is requested. Manual retries and the till server's restart requests
// go through relaunch on their own threads and are never delayed by the watch's pauses;
// the launch mutex keeps every relaunch, the watch's included, one at a time.
void run_till_watch(std::stop_token stop, TillSession& session, const WatchSettings& settings = {});

}  // namespace tavoro::shell

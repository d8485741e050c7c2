// The pause schedule of automatic relaunches and the till watch's decisions.
#include "shell/till_watch.h"

#include <gtest/gtest.h>

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;

// With the default schedule, which these cases show starts at 1 s and is capped at 60 s, the value
// doubles once per attempt after the first. For 7 attempts it goes 1, 2, 4, 8, 16, 32, 64 s and is
// then cut to 60 s. The loop stops once the pause reaches the cap, so even 2147483647 attempts
// take only a few doublings.
TEST(RelaunchPause, none_before_the_first_attempt_then_doubling_from_one_second_up_to_a_minute) {
  // Attempts of zero or below hit the early return and give 0 ms, so a negative count needs no
  // special care from callers.
  const std::pair<int, std::chrono::milliseconds> cases[] = {
      {-1, 0ms}, {0, 0ms}, {1, 1s},  {2, 2s},  {3, 4s},   {4, 8s},     {5, 16s},
      {6, 32s},  {7, 60s}, {8, 60s}, {9, 60s}, {40, 60s}, {1000, 60s}, {2147483647, 60s},
  };
  for (const auto& [attempts, pause] : cases) EXPECT_EQ(relaunch_pause(attempts), pause) << attempts;
  // Here first = 10 ms and cap = 25 ms. Attempt 3 doubles to 20 ms, then to 40 ms, and is cut to
  // 25 ms. Attempt 2 stops at 20 ms, which is below the cap.
  EXPECT_EQ(relaunch_pause(3, PauseSchedule{.first = 10ms, .cap = 25ms}), 25ms);
  EXPECT_EQ(relaunch_pause(2, PauseSchedule{.first = 10ms, .cap = 25ms}), 20ms);
}

// What the watch decides, step by step: each case feeds the policy what the watch saw or
// learned and names the action it must take next. Settings as shipped: a probe every 10 s,
// three failures in a row are a hang, pauses 1 s doubling to 60 s, steady after 5 minutes.
using namespace watch_event;
using namespace watch_action;

// The times are offsets from the clock's epoch. The policy only compares and adds times, so a zero
// base behaves like any real start.
WatchClock::time_point at(std::chrono::milliseconds offset) { return WatchClock::time_point{} + offset; }
// The fields in order are now, till_up, server, ended_status and till_page_lost.
Tick up(std::chrono::milliseconds t, int server) { return Tick{at(t), true, server, std::nullopt, false}; }
Tick lost_page(std::chrono::milliseconds t, int server) { return Tick{at(t), true, server, std::nullopt, true}; }
// A set ended_status makes the policy return EndFaultyServer before it thinks about any probe.
Tick ended(std::chrono::milliseconds t, int server) { return Tick{at(t), true, server, "exit code: signal 9", false}; }
// A down tick has no server and clears the policy's record of having seen the till up.
Tick down(std::chrono::milliseconds t) { return Tick{at(t), false, std::nullopt, std::nullopt, false}; }
// Answers are regular by default. A non-regular answer never adds to the hang count and never
// moves the next probe time.
HealthAnswer answered(std::chrono::milliseconds t, bool regular = true) { return {at(t), true, regular}; }
HealthAnswer silent(std::chrono::milliseconds t, bool regular = true) { return {at(t), false, regular}; }
FaultyServerEnded fault_ended(std::chrono::milliseconds t) { return {at(t)}; }
RelaunchOutcome relaunched(std::chrono::milliseconds t, bool till_up) { return {at(t), till_up}; }

// EndFaultyServer compares its warning with ==, so these texts must match the policy's formatted
// messages exactly.
const std::string crashed = "the till server ended by itself (exit code: signal 9); restarting it";
const std::string hung = "the till server did not answer 3 health checks in a row; ending it and restarting it";

// One event fed to the policy, and the action step must return for it.
struct Step {
  WatchEvent event;
  WatchAction action;
};
struct WatchCase {
  std::string name;
  std::vector<Step> steps;
};

// The first automatic recovery of a crash at t, brought back up by its first attempt at t + 2 s.
std::vector<Step> crash_and_recover(std::chrono::milliseconds t, int server, int next_server, int failed_before,
                                    bool first_of_series) {
  // With failed_before 0 the pause is 0, so the down tick 10 ms later already gets the Relaunch.
  // With 1 the pause is 1 s, so the relaunch comes 1010 ms after the crash. The Relaunch shows no
  // page because the FaultyServerEnded step cleared the failed-attempt flag. The closing up tick
  // carries a new server, which resets the probe interval, so it stays Idle.
  const auto pause = relaunch_pause(failed_before);
  return {{ended(t, server), EndFaultyServer{server, crashed}},
          {fault_ended(t), ShowRestarting{failed_before, pause, first_of_series}},
          {down(t + pause + 10ms), Relaunch{failed_before, false}},
          {relaunched(t + pause + 2s, true), Idle{}},
          {up(t + pause + 2100ms, next_server), Idle{}}};
}

// Regular probes of `server` at each time, none answered; each still below the hang count.
std::vector<Step> unanswered_probes(int server, std::initializer_list<std::chrono::milliseconds> times) {
  // Each up tick must come at or after the next probe time. Each unanswered answer pushes that
  // time 10 s past its own time, so the times given must be at least an interval apart.
  std::vector<Step> steps;
  for (const auto t : times) {
    steps.push_back({up(t, server), ProbeHealth{true}});
    steps.push_back({silent(t), Idle{}});
  }
  return steps;
}

// Server 7 up at 0 and silent at the probes of 10, 20 and 30 s: the third is the hang.
std::vector<Step> hang_of_server_7() {
  // The up tick at 0 sets the first probe for 10 s. The silences at 10, 20 and 30 s count 1, 2 and
  // 3. The third one ends server 7, which the policy takes from the last tick.
  std::vector<Step> steps{{up(0ms, 7), Idle{}}};
  for (const auto& step : unanswered_probes(7, {10s, 20s})) steps.push_back(step);
  steps.push_back({up(30s, 7), ProbeHealth{true}});
  steps.push_back({silent(30s), EndFaultyServer{7, hung}});
  return steps;
}

// The parts are fed to one policy in order, so the state one part leaves is what the next part
// starts from.
std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(WatchPolicy, decides_every_path_of_the_watch) {
  // In the failed-attempts case each failure sets the next attempt at its own time plus
  // pause(m_attempts). For example, the failure at 1 s gives 1 s, so the tick at 1990 ms stays
  // Idle and the one at 2 s relaunches. In the manual case the up tick at 1500 ms ends the
  // recovery. In the 5-minute case the second server is first seen up at 3100 ms, so 5 minutes
  // later m_attempts returns to 0 and the next crash keeps its log again.
  const std::vector<WatchCase> cases = {
      {"nothing happens while the till is not up", {{down(0ms), Idle{}}, {down(60s), Idle{}}}},
      {"a healthy till is probed once per interval",
       {{up(0ms, 7), Idle{}},
        {up(5s, 7), Idle{}},
        {up(10s, 7), ProbeHealth{true}},
        {answered(10s), Idle{}},
        {up(15s, 7), Idle{}},
        {up(20s, 7), ProbeHealth{true}}}},
      {"a server that ended by itself is ended, its log kept, and relaunched at once",
       joined({{{up(0ms, 7), Idle{}}}, crash_and_recover(100ms, 7, 8, 0, true)})},
      {"three regular probes unanswered in a row are a hang",
       joined({hang_of_server_7(), {{fault_ended(30s), ShowRestarting{0, 0ms, true}}}})},
      {"an answer between unanswered probes starts the count over",
       joined({{{up(0ms, 7), Idle{}}},
               unanswered_probes(7, {10s, 20s}),
               {{up(30s, 7), ProbeHealth{true}}, {answered(30s), Idle{}}},
               unanswered_probes(7, {40s, 50s})})},
      {"a lost till page is probed at once, reopened when the server answers, and never counts toward a hang",
       {{up(0ms, 7), Idle{}},
        {lost_page(100ms, 7), ProbeHealth{false}},
        {silent(100ms, false), Idle{}},
        {lost_page(200ms, 7), ProbeHealth{false}},
        {silent(200ms, false), Idle{}},
        {lost_page(300ms, 7), ProbeHealth{false}},
        {silent(300ms, false), Idle{}},
        {lost_page(400ms, 7), ProbeHealth{false}},
        {answered(400ms, false), ReopenTillPage{}}}},
      {"a new server in the slot gets its own interval and count", joined({{{up(0ms, 7), Idle{}}},
                                                                           unanswered_probes(7, {10s}),
                                                                           {{up(15s, 9), Idle{}}, {up(20s, 9), Idle{}}},
                                                                           unanswered_probes(9, {25s, 35s})})},
      {"failed attempts pause 1, 2 and 4 s, and each later attempt shows the restarting page as it begins",
       {{up(0ms, 7), Idle{}},
        {ended(0ms, 7), EndFaultyServer{7, crashed}},
        {fault_ended(0ms), ShowRestarting{0, 0ms, true}},
        {down(10ms), Relaunch{0, false}},
        {relaunched(1s, false), ReportFailedAttempt{1, 1s}},
        {down(1990ms), Idle{}},
        {down(2s), Relaunch{1, true}},
        {relaunched(3s, false), ReportFailedAttempt{2, 2s}},
        {down(4990ms), Idle{}},
        {down(5s), Relaunch{2, true}},
        {relaunched(6s, false), ReportFailedAttempt{3, 4s}},
        {down(10s), Relaunch{3, true}}}},
      {"a manual relaunch during a pause ends the recovery without another attempt",
       {{up(0ms, 7), Idle{}},
        {ended(0ms, 7), EndFaultyServer{7, crashed}},
        {fault_ended(0ms), ShowRestarting{0, 0ms, true}},
        {down(10ms), Relaunch{0, false}},
        {relaunched(1s, false), ReportFailedAttempt{1, 1s}},
        {up(1500ms, 9), Idle{}},
        {up(2s, 9), Idle{}},
        {up(10s, 9), Idle{}}}},
      {"a fault within 5 minutes of the last one goes on with the pauses and keeps the first fault's log",
       joined({{{up(0ms, 7), Idle{}}}, crash_and_recover(1s, 7, 8, 0, true), crash_and_recover(60s, 8, 9, 1, false)})},
      {"after 5 minutes up a fault starts the pauses over and keeps its own log",
       joined({{{up(0ms, 7), Idle{}}},
               crash_and_recover(1s, 7, 8, 0, true),
               {{up(3100ms + 5min, 8), ProbeHealth{true}}, {answered(3100ms + 5min), Idle{}}},
               crash_and_recover(3200ms + 5min, 8, 9, 0, true)})},
      // The server was replaced meanwhile: the hands report nothing, the new server is watched.
      {"a hang that another thread's relaunch ended is not ended again",
       joined({hang_of_server_7(),
               {{up(30100ms, 9), Idle{}}, {up(40s, 9), Idle{}}, {up(40100ms, 9), ProbeHealth{true}}}})},
  };
  // Each case gets a fresh policy, so no count or time carries over from the case before.
  for (const auto& c : cases) {
    WatchPolicy policy;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // The WatchAction variant compares equal only when both sides hold the same alternative with
      // equal members, through their defaulted operator==.
      EXPECT_TRUE(policy.step(c.steps[i].event) == c.steps[i].action) << c.name << ", step " << i + 1;
    }
  }
}

}  // namespace
}  // namespace tavoro::shell

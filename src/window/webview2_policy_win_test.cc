// What the WebView2 backend makes of the runtime's reports, as pure functions: the browser's own
// keys and when a renderer that stopped responding counts as dead.
#include "window/webview2_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tavoro::window {
namespace {

TEST(WebView2Policy, the_browsers_own_keys_are_told_from_the_editing_keys) {
  struct Case {
    UINT key;
    KeyModifiers modifiers;
    bool browser_key;
  };
  // Named modifier sets keep the table readable; any flag left out is false.
  constexpr KeyModifiers none{};
  constexpr KeyModifiers control{.control = true};
  constexpr KeyModifiers control_shift{.control = true, .shift = true};
  constexpr KeyModifiers alt{.alt = true};
  // Ctrl+J with Shift still counts, because J needs Control only and Shift is ignored. The last
  // rows check that Ctrl+C, Ctrl+V, Ctrl+X, Ctrl+A, Ctrl+Z, Backspace and Enter, the editing keys,
  // are never swallowed.
  const Case cases[] = {
      {VK_F5, none, true},          {'R', control, true},          {'R', control_shift, true},
      {'P', control, true},         {'F', control, true},          {'U', control, true},
      {'I', control_shift, true},   {'J', control_shift, true},    {VK_F12, none, true},
      {VK_LEFT, alt, true},         {VK_RIGHT, alt, true},         {VK_BROWSER_FORWARD, none, true},
      {'C', control, false},        {'V', control, false},         {'X', control, false},
      {'A', control, false},        {'Z', control, false},         {'I', control, false},
      {VK_LEFT, none, false},       {VK_LEFT, control, false},     {VK_BACK, none, false},
      {VK_RETURN, none, false},     {'R', none, false},            {'P', alt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_browser_key(c.key, c.modifiers), c.browser_key)
        << c.key << " control " << c.modifiers.control << " shift " << c.modifiers.shift << " alt " << c.modifiers.alt;
  }
}

TEST(WebView2Policy, a_renderer_counts_as_dead_only_once_it_stayed_unresponsive_for_the_limit) {
  using namespace std::chrono_literals;
  // Each report is an offset from this starting time.
  const auto start = UnresponsiveWatch::Clock::time_point{} + 1h;
  struct Case {
    const char* what;
    std::vector<std::chrono::seconds> reports;  // since the start
    int deaths;
  };
  // Traced through report: in "reports far apart", each 20 s step is more than the 15 s gap, so
  // every report starts a new spell that never lasts 30 s. In "dead again", the first spell counts
  // at 30 s, the 70 s pause starts a new spell, and that one counts at 130 s, two deaths in all.
  const Case cases[] = {
      {"busy for 10 s", {0s, 5s, 10s}, 0},
      {"busy for 40 s", {0s, 5s, 10s, 15s, 20s, 25s, 30s, 35s, 40s}, 1},
      {"two short spells", {0s, 5s, 10s, 60s, 65s, 70s}, 0},
      {"reports far apart", {0s, 20s, 40s, 60s}, 0},
      {"dead again after it answered", {0s, 10s, 20s, 30s, 100s, 110s, 120s, 130s}, 2},
  };
  for (const auto& c : cases) {
    // A fresh watch for each case, so no spell carries over from the case before.
    UnresponsiveWatch watch;
    int deaths = 0;
    // Counts every true answer across the case's reports.
    for (auto at : c.reports) deaths += watch.report(start + at) ? 1 : 0;
    EXPECT_EQ(deaths, c.deaths) << c.what;
  }
}

}  // namespace
}  // namespace tavoro::window

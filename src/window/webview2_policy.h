// What the WebView2 backend makes of the runtime's reports, as pure functions: which failed
// navigations mean the till's page was lost, the words for them, the browser's own keys that
// would lead away from the till, and when a renderer that stopped responding counts as dead.
// Any thread.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "WebView2.h"

namespace tavoro::window {

// A main-frame load that failed for want of a connection: the server is gone, so the recovery
// policy hears of it. Anything else (a cancel, window.stop(), a download, an external scheme)
// leaves the page as it is.
bool is_connection_failure(COREWEBVIEW2_WEB_ERROR_STATUS status);

// What a failed main-frame load reports to the recovery policy.
std::string web_error_text(COREWEBVIEW2_WEB_ERROR_STATUS status);

struct KeyModifiers {
  bool control = false;
  bool shift = false;
  bool alt = false;
};

// The browser's own keys: reload, print, find, save, view source, developer tools, history and
// the history steps. They are swallowed whatever the runtime's settings do; the editing keys of
// text fields are not among them.
bool is_browser_key(UINT virtual_key, KeyModifiers modifiers);

// The runtime reports a busy renderer as unresponsive every few seconds until it answers again.
// Only a renderer that stays unresponsive for `limit` counts as dead, once; reports further
// apart than `gap` belong to separate spells.
class UnresponsiveWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UnresponsiveWatch(Clock::duration limit = std::chrono::seconds(30),
                             Clock::duration gap = std::chrono::seconds(15))
      : m_limit(limit), m_gap(gap) {}

  // A report at `now`; true once a spell has lasted the limit.
  bool report(Clock::time_point now);

 private:
  const Clock::duration m_limit;
  const Clock::duration m_gap;
  std::optional<Clock::time_point> m_since;
  Clock::time_point m_last{};
  bool m_counted = false;
};

// Where the backend reads the time of the runtime's reports; the tests drive their own clock.
using SteadyNow = std::function<UnresponsiveWatch::Clock::time_point()>;

}  // namespace tavoro::window

// The launch sequence: from no till server to the till page in the main window, or to one of
// the shell's trouble pages saying why not. Runs on the launch thread, a retry thread, the
// till watch's thread or the control-listener thread; launches are serialised by the
// session's launch_mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "shell/till_session.h"

namespace tavoro::shell {

// Whether a database server accepts TCP connections: every resolved address in turn, each
// within the time-out. The failure text names the host or the last address tried.
Status check_database_server(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout);

// One launch; true only when the till page was opened (till_up is then true). The caller
// holds the session's launch_mutex.
bool launch(TillSession& session);

// Who asked for a relaunch, as the log says it: a page (the offline or error page's buttons,
// on a retry thread), the till watch, or the till server through the control listener.
enum class RelaunchBy { page, till_watch, control_listener };

// Stops the server, applies a pending start over, re-reads the database choice, launches.
bool relaunch(TillSession& session, RelaunchBy by);

// relaunch that first asks `still_needed` under the launch mutex, so a relaunch that another
// thread finished while this one waited is not repeated. Returns whether the till is up
// afterwards.
bool relaunch_if(TillSession& session, RelaunchBy by, const std::function<bool()>& still_needed);

// The launch thread's work: the first launch; after a successful one, the daily cloud
// synchronisation on its own thread and then `after_first_launch` (the update loop).
void run_launch_thread(TillSession& session, const std::function<void()>& after_first_launch);

}  // namespace tavoro::shell

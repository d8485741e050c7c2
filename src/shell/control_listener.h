// The control listener: a tiny HTTP endpoint on 127.0.0.1 through which the till server asks
// the shell to restart it (POST /restart with the launch secret in X-Launch-Secret). Runs on
// its own thread and serves one connection at a time; an accepted request's relaunch runs on
// that thread before the next connection is accepted. Anything on the computer can connect,
// a web page in a browser included: a request has one deadline however its bytes trickle in,
// a request from a browser (it carries Origin) is refused, and refusals are warned about at
// most once a minute, with their count, so a flood cannot fill the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/tcp.h"

namespace tavoro::shell {

struct ControlListenerLimits {
  std::chrono::milliseconds read_timeout{2000};
  // For the whole request, from the accept on, however slowly its bytes come.
  std::chrono::milliseconds request_deadline{2000};
  std::size_t read_bound = 8191;  // stop reading once more than this many bytes are in
  std::size_t read_piece = 512;
  // After a failed accept (out of descriptors, for example), so the loop does not burn a CPU.
  std::chrono::milliseconds failed_accept_pause{100};
  // At most one warning about refused requests in this time.
  std::chrono::milliseconds refusal_warning_interval{60'000};
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Binds a loopback listener at a port (0: any free port); the platform's in the program.
using BindLoopback = std::function<Result<platform::TcpListener>(std::uint16_t port)>;

// The control listener on any free loopback port except the till server's. That port was
// only picked, not held, so the system may hand the same number out again: a listener that
// lands on it is kept open while the next one is bound, which therefore lands elsewhere.
Result<platform::TcpListener> open_control_listener(std::uint16_t till_port,
                                                    const BindLoopback& bind = platform::TcpListener::bind_loopback);

// Whether a request (as text) is an authorised restart request for this launch secret. A
// request with an Origin header among its headers comes from a browser and never is.
bool is_authorised_restart(std::string_view request, std::string_view launch_secret);

// "HTTP/1.1 200 OK..." or "HTTP/1.1 403 Forbidden...", body "ok".
std::string control_response(bool authorised);

// Reads one request from a connection: up to a little over the bound, until a blank line,
// the end of the stream, an error, the read time-out or the request's deadline.
std::string read_control_request(platform::TcpStream& connection, const ControlListenerLimits& limits,
                                 const Clock& now = std::chrono::steady_clock::now);

// Serves one connection: read, judge, answer, close. Returns whether it was authorised.
bool serve_control_connection(platform::TcpStream connection, std::string_view launch_secret,
                              const ControlListenerLimits& limits);

// The warnings about refused requests: the first refusal is logged at once ("the control
// listener refused a request"); later ones are counted, and the first refusal after the
// interval logs the count since the last warning ("the control listener refused 11500
// requests since its last warning").
class RefusalWarnings {
 public:
  explicit RefusalWarnings(std::chrono::milliseconds interval) : m_interval(interval) {}
  void refused(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds m_interval;
  std::optional<std::chrono::steady_clock::time_point> m_last_warning;
  std::uint64_t m_unwarned = 0;
};

// The accept loop; calls relaunch after each authorised request. Runs until the process ends.
[[noreturn]] void run_control_listener(platform::TcpListener listener, std::string launch_secret,
                                       const std::function<void()>& relaunch, ControlListenerLimits limits = {});

// The accept loop over any source of connections, pausing through `pause` after a failed
// accept; it ends only when `pause` answers false (the program's pause always sleeps and
// answers true).
using AcceptConnection = std::function<Result<platform::TcpStream>()>;
using Pause = std::function<bool(std::chrono::milliseconds)>;
void serve_control_connections(const AcceptConnection& accept, std::string_view launch_secret,
                               const std::function<void()>& relaunch, const ControlListenerLimits& limits,
                               const Pause& pause);

}  // namespace tavoro::shell

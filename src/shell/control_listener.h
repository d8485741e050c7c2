// The control listener: a tiny HTTP endpoint on 127.0.0.1 through which the till server asks
// the shell to restart it (POST /restart with the launch secret in X-Launch-Secret). Runs on
// its own thread and serves one connection at a time; an accepted request's relaunch runs on
// that thread before the next connection is accepted.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/tcp.h"

namespace tavoro::shell {

struct ControlListenerLimits {
  std::chrono::milliseconds read_timeout{2000};
  std::size_t read_bound = 8191;  // stop reading once more than this many bytes are in
  std::size_t read_piece = 512;
};

// Whether a request (as text) is an authorised restart request for this launch secret.
bool is_authorised_restart(std::string_view request, std::string_view launch_secret);

// "HTTP/1.1 200 OK..." or "HTTP/1.1 403 Forbidden...", body "ok".
std::string control_response(bool authorised);

// Reads one request from a connection: up to a little over the bound, until a blank line,
// the end of the stream, an error or the read time-out.
std::string read_control_request(platform::TcpStream& connection, const ControlListenerLimits& limits);

// Serves one connection: read, judge, answer, close. Returns whether it was authorised.
bool serve_control_connection(platform::TcpStream connection, std::string_view launch_secret,
                              const ControlListenerLimits& limits);

// The accept loop; calls relaunch after each authorised request. Runs until the process ends.
[[noreturn]] void run_control_listener(platform::TcpListener listener, std::string launch_secret,
                                       const std::function<void()>& relaunch, ControlListenerLimits limits = {});

}  // namespace tavoro::shell

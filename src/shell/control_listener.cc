// Control listener: request reading, judgement and the accept loop.
#include "shell/control_listener.h"

#include <array>
#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "common/text.h"

namespace tavoro::shell {
namespace {

// Names are matched ignoring ASCII case and by full length, so "x-launch-secret" counts but
// "X-Launch-Secrets" does not.
constexpr std::string_view secret_header = "X-Launch-Secret";
constexpr std::string_view origin_header = "Origin";

// The secret is compared in constant time, so the answer's timing tells nothing about it:
// every byte is looked at, and the volatile sum keeps the compiler from stopping early.
bool equals_secret(std::string_view value, std::string_view secret) {
  // Only a length mismatch ends the check early.
  if (value.size() != secret.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    difference = difference | static_cast<unsigned char>(value[i] ^ secret[i]);
  }
  return difference == 0;
}

// The method must be exactly "POST" and one blank. The target, up to the next blank or the line's
// end, must be exactly "/restart", so "POST  /restart" yields an empty target and fails.
bool request_line_is_restart(std::string_view line) {
  const auto first_blank = line.find(' ');
  if (first_blank == std::string_view::npos || line.substr(0, first_blank) != "POST") return false;
  const auto rest = line.substr(first_blank + 1);
  return rest.substr(0, rest.find(' ')) == "/restart";
}

}  // namespace

bool is_authorised_restart(std::string_view request, std::string_view launch_secret) {
  // An empty launch secret refuses everything, so an empty header value can never match it.
  if (launch_secret.empty()) return false;
  const auto first_line_end = request.find('\n');
  if (!request_line_is_restart(request.substr(0, first_line_end))) return false;
  if (first_line_end == std::string_view::npos) return false;

  const auto is_named = [](std::string_view name, std::string_view header) {
    return name.size() == header.size() && text::equals_ignoring_ascii_case(name, header);
  };
  bool secret_given = false;
  bool in_headers = true;  // up to the first empty line
  std::string_view rest = request.substr(first_line_end + 1);
  for (;;) {
    const auto line_end = rest.find('\n');
    const std::string_view line = rest.substr(0, line_end);
    // Once an empty line or a lone "\r" is seen, in_headers stays false: a later Origin line is
    // ignored, while a secret line counts wherever it stands.
    if (line.empty() || line == "\r") in_headers = false;
    // The name is not trimmed, so " X-Launch-Secret" or "X-Launch-Secret " fail. An Origin header
    // returns at once, even after a matching secret line.
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const auto name = line.substr(0, colon);
      // A browser names the page that sent the request; the till server never does.
      if (in_headers && is_named(name, origin_header)) return false;
      if (is_named(name, secret_header) &&
          equals_secret(text::trim_unicode_whitespace(line.substr(colon + 1)), launch_secret)) {
        secret_given = true;
      }
    }
    // No blank line is needed: "POST /restart\n" plus a secret line is authorised.
    if (line_end == std::string_view::npos) return secret_given;
    rest = rest.substr(line_end + 1);
  }
}

std::string control_response(bool authorised) {
  return std::string("HTTP/1.1 ") + (authorised ? "200 OK" : "403 Forbidden") +
         "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}

std::string read_control_request(platform::TcpStream& connection, const ControlListenerLimits& limits,
                                 const Clock& now) {
  std::string collected;
  std::array<char, 4096> buffer{};
  // The loop reads again while at most read_bound bytes are in, so with the defaults it stops by
  // 8191 + 512 = 8703 bytes.
  const std::size_t piece = std::min(limits.read_piece, buffer.size());
  const auto deadline = now() + limits.request_deadline;
  while (collected.size() <= limits.read_bound) {
    // Each read waits at most the read time-out and never past the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    if (left <= std::chrono::milliseconds::zero()) break;
    (void)connection.set_read_timeout(std::min(limits.read_timeout, left));
    const auto got = connection.read(std::span<char>(buffer.data(), piece));
    // A failed read (the time-out included) or a closed stream ends the request with what has come
    // so far.
    if (!got || *got == 0) break;
    collected.append(buffer.data(), *got);
    // The whole buffer is searched, so a blank line split across two reads is still found. Bytes
    // after it are judged only if they came in the same read.
    if (collected.find("\r\n\r\n") != std::string::npos || collected.find("\n\n") != std::string::npos) break;
  }
  return collected;
}

bool serve_control_connection(platform::TcpStream connection, std::string_view launch_secret,
                              const ControlListenerLimits& limits) {
  // Invalid UTF-8 is replaced before the judgement.
  const std::string request = text::utf8_lossy(read_control_request(connection, limits));
  const bool authorised = is_authorised_restart(request, launch_secret);
  (void)connection.write_all(control_response(authorised));
  connection.close();
  return authorised;
}

void RefusalWarnings::refused(std::chrono::steady_clock::time_point now) {
  // The refusal is counted before the interval check, so refusals inside the interval are carried
  // into the next warning.
  ++m_unwarned;
  if (m_last_warning && now - *m_last_warning < m_interval) return;
  // The singular line also comes when just one refusal arrived since the last warning.
  if (m_unwarned == 1) {
    log::warn(log::target::shell, "the control listener refused a request");
  } else {
    log::warn(log::target::shell, "the control listener refused {} requests since its last warning", m_unwarned);
  }
  m_last_warning = now;
  m_unwarned = 0;
}

Result<platform::TcpListener> open_control_listener(std::uint16_t till_port, const BindLoopback& bind) {
  auto first = bind(0);
  if (!first || first->port() != till_port) return first;
  // `first` still holds the till port, so this one cannot get it.
  return bind(0);
}

void serve_control_connections(const AcceptConnection& accept, std::string_view launch_secret,
                               const std::function<void()>& relaunch, const ControlListenerLimits& limits,
                               const Pause& pause) {
  RefusalWarnings warnings(limits.refusal_warning_interval);
  for (;;) {
    auto connection = accept();
    if (!connection) {
      // The loop ends only here, when pause answers false.
      if (!pause(limits.failed_accept_pause)) return;
      continue;
    }
    if (serve_control_connection(std::move(*connection), launch_secret, limits)) {
      // The relaunch runs on this thread, so the next connection waits until it returns.
      relaunch();
    } else {
      warnings.refused(std::chrono::steady_clock::now());
    }
  }
}

void run_control_listener(platform::TcpListener listener, std::string launch_secret,
                          const std::function<void()>& relaunch, ControlListenerLimits limits) {
  serve_control_connections([&listener] { return listener.accept(); }, launch_secret, relaunch, limits,
                            [](std::chrono::milliseconds wait) {
                              std::this_thread::sleep_for(wait);
                              return true;
                            });
  std::abort();  // the pause above never ends the loop
}

}  // namespace tavoro::shell

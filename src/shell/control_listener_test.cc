/*
 * Tests the control listener from the judgement of request text up to a live loopback thread.
 * is_authorised_restart is checked against a table of request texts, read_control_request against
 * a clock that moves a second per call, and RefusalWarnings and serve_control_connections against
 * injected times, accepts and pauses. ListenerFixture runs run_control_listener on a detached
 * thread over a real loopback listener and talks to it through exchange. Since that thread never
 * ends, its relaunch callback records into a shared Relaunches object. open_control_listener is
 * driven with a bind that hands out the till port first.
 */
#include "shell/control_listener.h"

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_client.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// One secret for every test; cases cut, replace or omit it around with_secret.
constexpr std::string_view secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds head + header prefix + secret + tail. The default tail ends the header line and adds the
// blank line, so with_secret("", "X-Launch-Secret: ") has no request line at all.
std::string with_secret(std::string_view head, std::string_view header_line_prefix,
                        std::string_view tail = "\r\n\r\n") {
  return std::string(head) + std::string(header_line_prefix) + std::string(secret) + std::string(tail);
}

TEST(ControlRequest, is_authorised_only_for_post_restart_with_the_secret) {
  // Notable rows: a secret after a body is still authorised, and a secret one character short
  // fails on length. Origin counts only before the first empty line, so "Origin: in the body" does
  // not refuse, nor do "X-Origin" or "Origins".
  struct Case {
    std::string request;
    bool authorised;
  } cases[] = {
      {with_secret("POST /restart HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Launch-Secret: "), true},
      {with_secret("POST /restart HTTP/1.1\r\n", "x-launch-secret:"), true},
      {with_secret("POST /restart HTTP/1.1\r\n", "X-LAUNCH-SECRET: \t "), true},
      {with_secret("POST /restart HTTP/1.1\n", "X-Launch-Secret: ", "\n\n"), true},
      {with_secret("POST /restart\n", "X-Launch-Secret: ", "\n"), true},
      {with_secret("POST /restart HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody\r\n", "X-Launch-Secret: "), true},
      {with_secret("GET /restart HTTP/1.1\r\n", "X-Launch-Secret: "), false},
      {with_secret("post /restart HTTP/1.1\r\n", "X-Launch-Secret: "), false},
      {with_secret("POST /restart/ HTTP/1.1\r\n", "X-Launch-Secret: "), false},
      {with_secret("POST /restart?x=1 HTTP/1.1\r\n", "X-Launch-Secret: "), false},
      {with_secret("POST  /restart HTTP/1.1\r\n", "X-Launch-Secret: "), false},
      {with_secret("POST /restart HTTP/1.1\r\n", "X-Launch-Secret : "), false},
      {with_secret("POST /restart HTTP/1.1\r\n", " X-Launch-Secret: "), false},
      {with_secret("POST /restart HTTP/1.1\r\n", "X-Launch-Secrets: "), false},
      {with_secret("POST /restart HTTP/1.1\r\n", "X-Launch-Secret: x"), false},
      {"POST /restart HTTP/1.1\r\nX-Launch-Secret: " + std::string(secret.substr(1)) + "\r\n\r\n", false},
      {"POST /restart HTTP/1.1\r\nX-Launch-Secret: \r\n\r\n", false},
      {"POST /restart HTTP/1.1\r\n\r\n", false},
      {with_secret("", "X-Launch-Secret: "), false},
      {"", false},
      // A browser's request (a web page posting to the listener) names its page in Origin.
      {with_secret("POST /restart HTTP/1.1\r\nOrigin: http://shop.example\r\n", "X-Launch-Secret: "), false},
      {with_secret("POST /restart HTTP/1.1\r\norigin: null\r\n", "X-Launch-Secret: "), false},
      {with_secret("POST /restart HTTP/1.1\r\n", "X-Launch-Secret: ", "\r\nORIGIN:\r\n\r\n"), false},
      {with_secret("POST /restart HTTP/1.1\n", "X-Launch-Secret: ", "\nOrigin: null\n\n"), false},
      {with_secret("POST /restart HTTP/1.1\r\nX-Origin: x\r\n", "X-Launch-Secret: "), true},
      {with_secret("POST /restart HTTP/1.1\r\nOrigins: x\r\n", "X-Launch-Secret: "), true},
      {with_secret("POST /restart HTTP/1.1\r\n", "X-Launch-Secret: ", "\r\n\r\nOrigin: in the body\r\n"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authorised_restart(c.request, secret), c.authorised) << c.request;
  // With an empty launch secret, even an empty header value, which would equal it, is refused.
  EXPECT_FALSE(is_authorised_restart("POST /restart HTTP/1.1\r\nX-Launch-Secret: \r\n\r\n", ""));
}

// A peer that sends its request a byte at a time, each just within the read time-out, is cut
// off at the deadline for the whole request. The clock here says every read took a second.
TEST(ReadControlRequest, stops_at_the_deadline_for_the_whole_request_however_the_bytes_trickle_in) {
  auto bound = platform::TcpListener::bind_loopback(0);
  ASSERT_TRUE(bound.has_value()) << bound.error().text;
  std::optional<platform::TcpListener> listener(std::move(*bound));
  // The peer sends an unfinished request and does not half-close, so only the deadline can end the
  // read.
  std::thread peer([port = listener->port()] {
    (void)testing::exchange_on_loopback(port, {"POST /restart HTTP/1.1\r\nX-Launch-Secret: "}, /*half_close=*/false,
                                        0ms);
  });
  std::string request = "<no connection>";
  if (auto connection = listener->accept()) {
    std::chrono::steady_clock::time_point clock{};
    // The first call sets the deadline at 1s + 5s = 6s. Calls at 2s to 5s leave time and read "P",
    // "O", "S", "T" one byte each; at 6s nothing is left, so the read stops at "POST".
    request =
        read_control_request(*connection, {.request_deadline = 5s, .read_piece = 1}, [&] { return clock += 1s; });
    connection->close();
  }
  listener.reset();  // a peer still waiting in the backlog is turned away
  peer.join();
  EXPECT_EQ(request, "POST");
}

TEST(RefusalWarnings, a_flood_of_refusals_logs_one_warning_a_minute_with_the_count) {
  log::Capture capture;
  RefusalWarnings warnings(60s);
  const std::chrono::steady_clock::time_point start{};
  // Traced: the first refusal logs at once and the next 11499 at 1s are counted. At 61s the count
  // is 11500 and 60s have passed, so it logs. 62s is counted as 1, and at 200s the count 2 is
  // logged.
  warnings.refused(start);
  for (int i = 0; i < 11'499; ++i) warnings.refused(start + 1s);
  warnings.refused(start + 61s);
  warnings.refused(start + 62s);
  warnings.refused(start + 200s);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[WARN] the control listener refused a request",
                                 "[WARN] the control listener refused 11500 requests since its last warning",
                                 "[WARN] the control listener refused 2 requests since its last warning",
                             }));
}

TEST(ControlResponse, is_the_fixed_tiny_answer) {
  EXPECT_EQ(control_response(true), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(control_response(false), "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// Half-closes by default, so the listener sees the end of the stream instead of waiting for its
// time-out.
std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces, bool half_close = true,
                     std::chrono::milliseconds pause = 0ms) {
  return testing::exchange_on_loopback(port, pieces, half_close, pause);
}

// The listener thread runs until the process ends, so what it touches is shared with it,
// never owned by the test object.
struct Relaunches {
  // Relaunches that ran to the end.
  std::atomic<int> finished = 0;
  // Set when a relaunch begins, before its sleep.
  std::atomic<bool> started = false;
  // How long each relaunch sleeps, holding the listener thread.
  std::chrono::milliseconds duration{0};
};

class ListenerFixture : public ::testing::Test {
 protected:
  void start(ControlListenerLimits limits) {
    auto listener = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    port = listener->port();
    // The thread holds its own copy of the shared pointer, so the record outlives the fixture
    // after the test ends.
    std::thread([listener = std::move(*listener), limits, record = record]() mutable {
      run_control_listener(
          std::move(listener), std::string(secret),
          [record] {
            record->started = true;
            std::this_thread::sleep_for(record->duration);
            ++record->finished;
          },
          limits);
    }).detach();
  }
  std::uint16_t port = 0;
  std::shared_ptr<Relaunches> record = std::make_shared<Relaunches>();
  // Aliases into the shared record, for the tests to read or set.
  std::atomic<int>& relaunches = record->finished;
  std::atomic<bool>& relaunch_started = record->started;
  std::chrono::milliseconds& relaunch_duration = record->duration;
};

const std::string ok_answer = control_response(true);
const std::string forbidden_answer = control_response(false);

TEST_F(ListenerFixture, answers_and_relaunches_for_the_secret_and_refuses_everything_else) {
  log::Capture capture;
  start({});
  EXPECT_EQ(exchange(port, {"GET /restart HTTP/1.1\r\nX-Launch-Secret: " + std::string(secret) + "\r\n\r\n"}),
            forbidden_answer);
  // The warning is logged after the answer is written, so the test waits for it rather than
  // checking at once.
  EXPECT_TRUE(eventually([&] { return capture.contains("[WARN] the control listener refused a request"); }));
  EXPECT_EQ(exchange(port, {"POST /restart HTTP/1.1\r\nx-launch-secret: " + std::string(secret) + "\r\n\r\n"}),
            ok_answer);
  // The relaunch likewise runs after the answer.
  EXPECT_TRUE(eventually([&] { return relaunches == 1; }));
}

// Each connect-and-close is refused; the log gets one line however many there are.
TEST_F(ListenerFixture, a_flood_of_connections_adds_one_line_to_the_log) {
  log::Capture capture;
  // With a 3600s interval, the 1999 refusals after the first are only counted.
  start({.refusal_warning_interval = 3600s});
  // No pieces: the client connects and half-closes, so the request is empty and refused.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(exchange(port, {}), forbidden_answer);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[WARN] the control listener refused a request"});
}

TEST_F(ListenerFixture, a_request_from_a_web_page_is_refused_even_with_the_secret) {
  start({});
  // The secret is right here; only the Origin header sets this request apart from the one below.
  EXPECT_EQ(exchange(port, {"POST /restart HTTP/1.1\r\nOrigin: http://shop.example\r\nX-Launch-Secret: " +
                            std::string(secret) + "\r\n\r\n"}),
            forbidden_answer);
  EXPECT_EQ(exchange(port, {"POST /restart HTTP/1.1\r\nX-Launch-Secret: " + std::string(secret) + "\r\n\r\n"}),
            ok_answer);
  EXPECT_TRUE(eventually([&] { return relaunches == 1; }));
}

TEST_F(ListenerFixture, a_silent_client_is_refused_after_the_read_time_out) {
  start({.read_timeout = 100ms});
  const auto started = std::chrono::steady_clock::now();
  // Without a half-close, the listener reads until its 100ms time-out and then refuses the partial
  // request.
  EXPECT_EQ(exchange(port, {"POST /restart HTTP/1.1\r\n"}, /*half_close=*/false), forbidden_answer);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
}

TEST_F(ListenerFixture, a_second_request_waits_until_the_relaunch_has_finished) {
  // Each relaunch holds the listener thread for 300ms.
  relaunch_duration = 300ms;
  start({});
  const std::string good = "POST /restart HTTP/1.1\r\nX-Launch-Secret: " + std::string(secret) + "\r\n\r\n";
  EXPECT_EQ(exchange(port, {good}), ok_answer);
  // Waits up to about 500ms for the first relaunch to begin, so the second request meets a busy
  // listener.
  for (int i = 0; i < 100 && !relaunch_started; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(exchange(port, {good}), ok_answer);
  EXPECT_GE(relaunches.load(), 1);  // the first relaunch ended before the second was answered
}

TEST_F(ListenerFixture, survives_ten_thousand_bad_requests_and_then_honours_a_good_one) {
  start({.read_timeout = 30ms});
  // A fixed seed makes the 10000 requests the same on every run.
  std::mt19937 random(7);
  const std::string good = "POST /restart HTTP/1.1\r\nX-Launch-Secret: " + std::string(secret) + "\r\n\r\n";
  int refused = 0;
  for (int i = 0; i < 10000; ++i) {
    std::vector<std::string> pieces;
    bool half_close = true;
    std::chrono::milliseconds pause{0};
    switch (i % 6) {
      case 0: {  // random bytes
        std::string junk(random() % 600, '\0');
        for (auto& c : junk) c = static_cast<char>(random());
        pieces.push_back(junk);
        break;
      }
      case 1:  // a good request cut short
        // The cut is below good.size() - 4, so at least the secret's last character is lost and
        // its length no longer matches.
        pieces.push_back(good.substr(0, random() % (good.size() - 4)));
        break;
      case 2:  // oversized: far beyond the read bound, the secret only at the end
        pieces.push_back("POST /restart HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') +
                         "\r\nX-Launch-Secret: " + std::string(secret) + "\r\n\r\n");
        break;
      case 3:  // wrong secret
        pieces.push_back("POST /restart HTTP/1.1\r\nX-Launch-Secret: " + std::string(64, 'f') + "\r\n\r\n");
        break;
      case 4:  // nothing at all
        break;
      default:  // slow and silent: a few bytes, then nothing until the time-out (bounded)
        // Only every 600th i, 17 of the 10000, sends this slow request; each one costs the
        // listener its 30ms read time-out.
        if (i % 600 == 5) {
          pieces = {"PO", "ST /res"};
          half_close = false;
          pause = 5ms;
        } else {
          // An empty secret value never matches.
          pieces.push_back("POST /restart HTTP/1.1\r\nX-Launch-Secret:\r\n\r\n");
        }
        break;
    }
    const std::string answer = exchange(port, pieces, half_close, pause);
    refused += answer == forbidden_answer;
  }
  EXPECT_EQ(refused, 10000);
  // After the 10000 refusals, the good request still relaunches exactly once.
  EXPECT_EQ(exchange(port, {good}), ok_answer);
  EXPECT_TRUE(eventually([&] { return relaunches == 1; }));
}

TEST(ControlListenerAccept, pauses_after_every_failed_accept_instead_of_spinning) {
  int accepts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  // The accept always fails. The pause records its wait and answers true twice, then false, so the
  // loop makes three accepts and three pauses of the default 100ms.
  serve_control_connections(
      [&]() -> Result<platform::TcpStream> {
        ++accepts;
        return fail("Too many open files");
      },
      secret, [] {}, {},
      [&](std::chrono::milliseconds wait) {
        pauses.push_back(wait);
        return pauses.size() < 3;
      });
  EXPECT_EQ(accepts, 3);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 100ms));
}

TEST(OpenControlListener, never_takes_the_port_picked_for_the_till_server) {
  // The system hands the till server's port out again, as it may once the picker let go of it.
  std::uint16_t till_port = 0;
  {
    // The picked listener is closed at the end of this block, leaving its port free to be handed
    // out again.
    const auto picked = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(picked.has_value()) << picked.error().text;
    till_port = picked->port();
  }
  int binds = 0;
  const auto listener = open_control_listener(till_port, [&](std::uint16_t port) {
    EXPECT_EQ(port, 0);
    // Only the first bind is forced onto the till port; the second asks for any free port.
    return platform::TcpListener::bind_loopback(++binds == 1 ? till_port : port);
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_NE(listener->port(), till_port);
  EXPECT_EQ(binds, 2);
  // The port is free because the first listener was released when open_control_listener returned.
  EXPECT_TRUE(platform::TcpListener::bind_loopback(till_port).has_value()) << "the till port is free again";
}

TEST(OpenControlListener, keeps_the_first_listener_when_it_is_not_on_the_till_port) {
  int binds = 0;
  // With a till port that the free-port bind does not land on, the first listener is kept after
  // one bind.
  const auto listener = open_control_listener(1, [&](std::uint16_t port) {
    ++binds;
    return platform::TcpListener::bind_loopback(port);
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_EQ(binds, 1);
}

}  // namespace
}  // namespace tavoro::shell

// The readiness probe against a small real HTTP server on a loopback port.
#include "till_server/readiness.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/port_holder.h"
#include "platform/socket.h"
#include "platform/tcp.h"
#include "tests/support/http_test_server.h"
#include "tests/support/listening_server.h"
#include "tests/support/test_children.h"

namespace tavoro::till_server {
namespace {

using namespace std::chrono_literals;

using testing::HttpTestServer;

// As long as a real launch secret, which is 32 random bytes in lower-case hex (64 characters); its
// value only has to match what the server receives.
const std::string secret(64, 'f');
// Pause 20 ms and attempt 300 ms; listening_poll keeps its default 5 ms.
constexpr ProbeTiming fast{20ms, 300ms};

// The probe with the test's own loopback server standing in for the till server: the port's
// listener is proven against this test program rather than the process in the slot.
Status wait_for_test_server(std::uint16_t port, std::string_view launch_secret, int seconds, Backend& backend,
                            const ProbeTiming& timing) {
  // The HttpTestServer listener belongs to this test program, so the proof is made against our own
  // process id. The sleeping child in the slot still decides alive or gone through server_id and
  // server_gone.
  return wait_until_ready(port, launch_secret, seconds, backend, timing, platform::own_process_id());
}

// A Backend whose slot holds a running process (the server counts as alive).
class Probe : public ::testing::Test {
 protected:
  // Puts a running child in the Backend's job and slot, so each wait starts with a server that
  // counts as alive.
  void SetUp() override {
    platform::ProcessOptions options = testing::sleeping_child();
    options.job = &backend.job();
    backend.store(platform::spawn(options).value());
  }
  // If the job cannot be created, value() fails the fixture before any test runs.
  till_server::Backend backend{till_server::create_job().value()};
};

// The handler answers 503 to requests 0, 1 and 2 and 200 to request 3. That makes exactly four
// requests, each to the server's own address, so each carries the secret.
TEST_F(Probe, answers_503_then_200_end_the_wait_with_success_at_the_first_200) {
  HttpTestServer server([](int number, const auto&) { return HttpTestServer::answer(number < 3 ? 503 : 200); });
  ASSERT_TRUE(wait_for_test_server(server.port(), secret, 10, backend, fast));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/healthz");
    EXPECT_EQ(request.secret, secret);
  }
}

// The 5 s pause would push the wait past 4 s if even one sleep happened. The first loop pass never
// sleeps, and its first answer is 200.
TEST_F(Probe, a_server_that_is_already_up_is_accepted_without_a_pause) {
  HttpTestServer server([](int, const auto&) { return HttpTestServer::answer(200); });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_test_server(server.port(), secret, 10, backend, ProbeTiming{5s, 2s}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// Until the listener exists, loopback_port_holder reports nobody, so hop 0 counts as refused. The
// loop then sleeps only the 5 ms listening poll.
TEST_F(Probe, a_server_that_begins_to_listen_later_gets_its_first_request_without_waiting_for_a_pause) {
  HttpTestServer server([](int, const auto&) { return HttpTestServer::answer(200); }, 300ms);
  // The pause between attempts is longer than the whole time limit: only the listening poll
  // can reach the server in time, and it sends exactly one request.
  ASSERT_TRUE(wait_for_test_server(server.port(), secret, 3, backend, ProbeTiming{.pause = 60s, .attempt = 2s}));
  // A second request would need a sleep of pause length, which is 60 s.
  EXPECT_EQ(server.requests().size(), 1u);
}

// In both cases the first request reaches the server and marks reached_server. With 503 it is not
// ready; with a hang-up there is no answer and no refusal. The next sleep is then 2 s, past the 1
// s deadline.
TEST_F(Probe, once_a_request_reached_the_server_the_next_one_waits_for_the_pause) {
  struct Case {
    const char* name;
    HttpTestServer::Handler handler;
  } cases[] = {
      {"503 first", [](int number, const auto&) { return HttpTestServer::answer(number == 0 ? 503 : 200); }},
      {"hangs up first",
       [](int number, const auto&) { return number == 0 ? std::string() : HttpTestServer::answer(200); }},
  };
  for (auto& c : cases) {
    HttpTestServer server(c.handler);
    // The pause outlasts the time limit, the listening poll is short: a second request could
    // only come from the listening poll, which is for a port that still refuses.
    const auto ready = wait_for_test_server(server.port(), secret, 1, backend,
                                        ProbeTiming{.pause = 2s, .attempt = 500ms, .listening_poll = 1ms});
    ASSERT_FALSE(ready) << c.name;
    EXPECT_EQ(ready.error().text, "the server did not answer in 1 s") << c.name;
    // Exactly one request shows the wait stopped at the deadline check rather than polling again.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

// /healthz is redirected to /moved, which resolves to the same origin, is proven again and gets
// the secret. /moved is then redirected with 307 to another port; is_till_server_url is false
// there, so no proof is made and no header is sent.
TEST_F(Probe, a_redirect_to_another_address_that_answers_200_is_success_and_the_secret_stays_home) {
  HttpTestServer elsewhere([](int, const auto&) { return HttpTestServer::answer(200); });
  const std::string target = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/ready";
  HttpTestServer server([&](int, const HttpTestServer::Request& request) {
    if (request.path == "/healthz") return HttpTestServer::answer(302, "Location: /moved\r\n");
    return HttpTestServer::answer(307, "Location: " + target + "\r\n");
  });
  ASSERT_TRUE(wait_for_test_server(server.port(), secret, 10, backend, fast));
  // Only the first two hops land on this server; the third goes to elsewhere.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].path, "/moved");
  EXPECT_EQ(server.requests()[1].secret, secret);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].path, "/ready");
  // An empty secret means the X-Launch-Secret header never arrived.
  EXPECT_EQ(elsewhere.requests()[0].secret, "");
}

// One attempt is hop 0 plus five redirects, six requests in all. After the last hop the loop ends
// and returns not_ready.
TEST_F(Probe, more_than_five_redirects_do_not_count_as_ready) {
  HttpTestServer server([](int, const auto&) { return HttpTestServer::answer(302, "Location: /healthz\r\n"); });
  const auto ready = wait_for_test_server(server.port(), secret, 1, backend, fast);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text, "the server did not answer in 1 s");
  // This holds only while no attempt's 300 ms limit cuts a redirect chain short.
  EXPECT_EQ(server.requests().size() % 6, 0u);  // whole attempts of one request and five redirects
}

// Each case counts as not ready: 403 is not a 3xx, a hang-up gives no answer without a refusal,
// and a 500 ms reply outlasts the 300 ms attempt limit. So the probe repeats every 20 ms until the
// second is up.
TEST_F(Probe, refusals_and_silence_keep_probing_until_the_time_limit) {
  struct Case {
    const char* name;
    HttpTestServer::Handler handler;
  } cases[] = {
      {"403", [](int, const auto&) { return HttpTestServer::answer(403); }},
      {"hangs up without an answer", [](int, const auto&) { return std::string(); }},
      {"answers too late",
       [](int, const auto&) {
         std::this_thread::sleep_for(500ms);
         return HttpTestServer::answer(200);
       }},
  };
  for (auto& c : cases) {
    HttpTestServer server(c.handler);
    const auto started = std::chrono::steady_clock::now();
    const auto ready = wait_for_test_server(server.port(), secret, 1, backend, fast);
    ASSERT_FALSE(ready) << c.name;
    EXPECT_EQ(ready.error().text, "the server did not answer in 1 s") << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << c.name;
    EXPECT_GE(server.requests().size(), 2u) << c.name;
  }
}

// With nothing listening on port 1, the holder is nobody and every attempt counts as refused. If
// another program held port 1, the wait would instead fail at once as unproven.
TEST_F(Probe, a_refused_connection_is_not_ready_yet) {
  const auto ready = wait_for_test_server(1, secret, 1, backend, fast);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text, "the server did not answer in 1 s");
}

// server_gone is checked before any probe, so neither run sends a request.
TEST_F(Probe, a_server_process_that_ended_or_an_emptied_slot_stops_the_wait_at_once) {
  HttpTestServer server([](int, const auto&) { return HttpTestServer::answer(503); });
  ASSERT_TRUE(backend.stop_server_process());
  auto ready = wait_for_test_server(server.port(), secret, 30, backend, fast);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text, "the server exited before it was ready");

  // A child that has already exited (try_wait is polled until it reports the end) stands for a
  // server that ended on its own rather than being stopped.
  platform::ProcessOptions options = testing::ending_child();
  options.job = &backend.job();
  auto ended = platform::spawn(options).value();
  while (!ended.try_wait().value()) std::this_thread::sleep_for(1ms);
  backend.store(std::move(ended));
  ready = wait_for_test_server(server.port(), secret, 30, backend, fast);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text, "the server exited before it was ready");
  EXPECT_TRUE(server.requests().empty());
}

// Each 503 costs one attempt and a 20 ms pause. server_gone, checked at the top of every pass,
// notices the stop soon after 100 ms instead of at the 30 s limit.
TEST_F(Probe, a_stop_on_another_thread_ends_the_wait_early) {
  HttpTestServer server([](int, const auto&) { return HttpTestServer::answer(503); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    backend.stop_server_process();
  });
  const auto ready = wait_for_test_server(server.port(), secret, 30, backend, fast);
  stopper.join();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text, "the server exited before it was ready");
}

TEST_F(Probe, a_listener_the_server_does_not_hold_receives_no_secret_and_ends_the_wait_at_once) {
  // Skips on systems where listener owners cannot be told apart.
  if (!testing::listener_owners_reported()) GTEST_SKIP() << testing::listener_owners_unreported;
  // Bound first by this test program, as another program of the same account would: the
  // server in the slot (a sleeping child) holds no listener on the port.
  HttpTestServer squatter([](int, const auto&) { return HttpTestServer::answer(200); });
  const std::string port = std::to_string(squatter.port());
  // Without listener_process, the proof is against the sleeping child, which holds no listener.
  // The holder is therefore someone_else, and the wait fails before any request.
  const auto ready = wait_until_ready(squatter.port(), secret, 30, backend, fast);
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().text.starts_with("the till server's port " + port + " is held by another program ("))
      << ready.error().text;
  EXPECT_TRUE(ready.error().text.ends_with("): the launch secret was not sent")) << ready.error().text;
  // probe_health follows the same rule and sends nothing either.
  EXPECT_FALSE(probe_health(squatter.port(), secret, backend.server_id().value(), 1s));
  EXPECT_TRUE(squatter.requests().empty());

  const auto proven = prove_till_server_port(squatter.port(), backend.server_id().value());
  ASSERT_FALSE(proven);
  EXPECT_TRUE(proven.error().text.starts_with("the till server's port " + port + " is held by another program ("));
  // The same port proves fine against the process that actually holds it.
  EXPECT_TRUE(prove_till_server_port(squatter.port(), platform::own_process_id()));
}

TEST(PortHolder, tells_nobody_this_program_and_another_program_apart) {
  if (!testing::listener_owners_reported()) GTEST_SKIP() << testing::listener_owners_unreported;
  // The port is free when chosen, so the holder should be nobody.
  const auto port = platform::free_loopback_port().value();
  auto nobody = platform::loopback_port_holder(port, platform::own_process_id());
  ASSERT_TRUE(nobody) << nobody.error().text;
  EXPECT_EQ(nobody->holder, platform::PortHolder::nobody);

  // Port 0 lets the system pick a free port, held by this test program.
  auto listener = platform::TcpListener::bind_loopback(0).value();
  auto ours = platform::loopback_port_holder(listener.port(), platform::own_process_id());
  ASSERT_TRUE(ours) << ours.error().text;
  EXPECT_EQ(ours->holder, platform::PortHolder::process_tree) << ours->who;

  // The child's process tree does not include this program, so the listener counts as
  // someone_else's. The holding is taken before the child is killed.
  auto child = platform::spawn(testing::sleeping_child()).value();
  auto theirs = platform::loopback_port_holder(listener.port(), child.id());
  (void)child.kill_group();
  (void)child.wait();
  ASSERT_TRUE(theirs) << theirs.error().text;
  EXPECT_EQ(theirs->holder, platform::PortHolder::someone_else);
  EXPECT_FALSE(theirs->who.empty());
}

}  // namespace
}  // namespace tavoro::till_server
